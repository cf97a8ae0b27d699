// SPDX-License-Identifier: Zlib
// What a save that did not end may leave in its folder, and how the next
// save into that folder finishes or undoes it.
//
// Two kinds of file are the save's own, each told by its exact name:
//
// - ".tintwalk-" and six letters or digits: a hidden temporary file with
//   the new picture. Its run holds an exclusive flock on it from before it
//   has that name until it is renamed or removed; one that nobody holds is
//   a dead run's, and is removed.
// - ".tintwalk-old-" and the name: the old file of that name, moved aside
//   where the file system will not rename over a name. Handled only with
//   the folder's lock, an exclusive flock on the folder itself, which a run
//   holds for the whole of that move: with nothing at the name it goes
//   back there, beside a regular file at the name it is removed.
//
// Only regular files are taken for the save's own, and in a shared sticky
// directory only those of the run's user or of the directory's owner, as
// the save replaces only those there.
//
// Where the file system refuses locks, or takes them but does not keep
// two holders apart (seen by trying a second open of the same file), no
// file that may be another run's is touched.
#pragma once

#include <string>

#include "io/failure.h"

// Those two names.
inline constexpr char temp_name_prefix[] = ".tintwalk-";
inline constexpr char temp_name_pattern[] = ".tintwalk-XXXXXX";
inline constexpr char aside_name_prefix[] = ".tintwalk-old-";
// The letters the pattern's X's are made of.
inline constexpr char temp_name_letters[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// Whether name is exactly one of the temporary names.
bool is_temp_name(const char *name);
// The name the old file of name is moved aside under; empty where that
// would be longer than a name may be.
std::string aside_name(const std::string &name);

// Takes the folder's lock on dir_fd, waiting for it if wait. True only
// when it is held and keeps other holders out; otherwise nothing is held.
// The lock ends with unlock_folder or with the descriptor.
bool lock_folder(int dir_fd, bool wait);
void unlock_folder(int dir_fd);

// Takes the lock of a temporary file, through fd, without waiting. 0, or
// the error: EWOULDBLOCK when a tidying run holds it.
int lock_temp_file(int fd);

// With the folder's lock held: the old file of name, if an earlier save
// left it aside, goes back to name where nothing is there, or is removed
// where a regular file is. Returns no failure, or the failure that keeps it
// aside (EEXIST where something else than a regular file stands at name,
// or where the file aside is not the run's to touch).
failure restore_aside(int dir_fd, const std::string &name);

// Finishes or undoes what ended saves left in the folder open as dir_fd:
// every old file moved aside (if the folder's lock is free, and then held
// for it), every temporary file that no live run holds. Best effort and
// silent: what cannot be done now is left for a later save. The ending
// signals must not be held: it never waits.
void tidy_folder(int dir_fd);
