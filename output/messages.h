// SPDX-License-Identifier: Zlib
// Every text the save prints, byte for byte.
#pragma once

namespace output_messages {

// The tool's save has always reported itself under SDL's name, on standard
// output; scripts look for it there.
inline constexpr char save_failed[] = "SDL_SaveBMP: %s\n";
// On standard error, with the output name as the tool used it.
inline constexpr char cannot_write[] = "tintwalk: cannot write %s: %s\n";
// In place of the line above where the output name's own folder does not
// exist: the name keeps the picture's path as typed, so a picture in
// another folder asks for a folder the user never made.
inline constexpr char folder_missing[] =
    "tintwalk: cannot write %s: the folder %s does not exist; the output name keeps the "
    "picture's path as typed, so run tintwalk in the picture's folder\n";
// A temporary file that a failed save could not remove.
inline constexpr char cannot_remove[] = "tintwalk: cannot remove %s: %s\n";
// The old file, moved aside where the file system would not rename over
// it, and not put back or removed.
inline constexpr char old_kept[] = "tintwalk: the old %s is kept as %s\n";

}  // namespace output_messages
