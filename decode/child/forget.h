// SPDX-License-Identifier: Zlib
// What the decoder child wipes of what it inherited from the run, so that
// a taken-over decoder finds none of the user's environment in its memory.
// Any call the run made may have left a copy of what it handled on the
// stack: a register saved in a frame, in a part of it that the next frame
// there never wrote (the last variable of the environment, after a search
// of it, has been seen so). So none of them is trusted, and the child keeps
// nothing of the run's stack.
#pragma once

#include "io/failure.h"

// Overwrites the environment's strings and empties it.
void forget_environment();

// Moves the calling process, which must have one thread, onto a fresh stack
// of its own, wipes the whole of the stack it ran on (every frame of the
// run, those it was still in included: the child never returns to them)
// and calls work there, which must not return. The arguments, the
// environment and the rest of what the kernel put above the first frame
// stay. Returns only when the fresh stack could not be made or moved to,
// with the failure of the call that stopped it.
failure run_on_fresh_stack(void (*work)());

// Wipes the fresh stack below the caller's frame: the frames of the
// child's own calls so far, where they may have saved registers that still
// held what the run had in them. Only once run_on_fresh_stack has called
// work.
void forget_dead_stack();
