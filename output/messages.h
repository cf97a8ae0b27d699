// SPDX-License-Identifier: Zlib
// Every text the save prints, byte for byte.
#pragma once

namespace output_messages {

// The tool's save has always reported itself under SDL's name, on standard
// output; scripts look for it there.
inline constexpr char save_failed[] = "SDL_SaveBMP: %s\n";
// On standard error, with the output name as the tool used it.
inline constexpr char cannot_write[] = "tintwalk: cannot write %s: %s\n";
// A temporary file that a failed save could not remove.
inline constexpr char cannot_remove[] = "tintwalk: cannot remove %s: %s\n";
// The old file, moved aside where the file system would not rename over
// it, and not put back or removed.
inline constexpr char old_kept[] = "tintwalk: the old %s is kept as %s\n";

}  // namespace output_messages
