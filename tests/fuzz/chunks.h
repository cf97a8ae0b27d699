// SPDX-License-Identifier: Zlib
// Splitting a fuzz input into the chunks a pipe might deliver it in: the
// first eight bytes seed the sizes, the rest is the stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

struct chunker {
    uint64_t state;
};

// Takes the seed off the front of the input.
inline chunker make_chunker(const uint8_t **data, size_t *size)
{
    chunker c{0};
    size_t seed_size = *size < sizeof c.state ? *size : sizeof c.state;
    memcpy(&c.state, *data, seed_size);
    *data += seed_size;
    *size -= seed_size;
    return c;
}

// The next chunk's size, 1 to largest: small ones more often, so that a
// header or a UTF-8 sequence is cut at every place.
inline size_t next_chunk(chunker *c, size_t largest)
{
    // splitmix64
    uint64_t z = (c->state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z ^= z >> 31;
    size_t limit = (z & 1) != 0 ? 16 : largest;
    size_t chunk = static_cast<size_t>((z >> 1) % limit) + 1;
    return chunk < largest ? chunk : largest;
}
