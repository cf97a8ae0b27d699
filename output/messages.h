// SPDX-License-Identifier: Zlib
// Every text the save prints, byte for byte.
#pragma once

namespace output_messages {

// The tool's save has always reported itself under SDL's name.
inline constexpr char save_failed[] = "SDL_SaveBMP: %s\n";

}  // namespace output_messages
