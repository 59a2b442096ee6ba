/* A deflate reset that clears only the hash heads the last input set.
 *
 * zng_deflateReset clears the whole table of hash heads, 128 KiB, however
 * little the last input was: to compress a 150-byte text that costs more
 * than the text does, and evicts the rest of the state from the cache. A
 * short input (no slide of its window) set at most one head per byte it put
 * into the window, each at the hash of the four bytes there; those bytes
 * are still in the window, so hashing them again finds every head it set.
 * Clearing those and resetting the rest as zng_deflateReset does leaves the
 * state as that would, so the next stream comes out the same.
 *
 * This reads zlib-ng's private state and so is compiled into its library
 * with its own definitions (cmake/Dependencies.cmake). It is written against
 * one release; with any other, or a hash of another kind (the rolling hash
 * of the highest level), it falls back to zng_deflateReset. */

#include "zbuild.h"
#include "deflate.h"

/* Window bytes up to which hashing them again beats clearing the table: a
 * 150-byte input then compresses in about half the time, one of 2 KiB in
 * about the same, one of 4 KiB in more. */
#define SHORT_INPUT 2048u

int32_t vantlo_deflate_reset(zng_stream *strm);

int32_t vantlo_deflate_reset(zng_stream *strm) {
#if defined(ZLIBNG_VERNUM) && ZLIBNG_VERNUM == 0x020303F0L && !defined(ZLIB_COMPAT)
    if (strm != NULL && strm->state != NULL) {
        deflate_state *s = (deflate_state *)strm->state;
        /* Below the length of a slide, every head set holds a position
         * before strstart + lookahead. */
        if (strm->total_in <= SHORT_INPUT && s->update_hash == update_hash &&
            s->strstart + s->lookahead <= SHORT_INPUT) {
            uint32_t filled = s->strstart + s->lookahead;
            int32_t rc = PREFIX(deflateResetKeep)(strm);
            if (rc != Z_OK)
                return rc;
            for (uint32_t p = 0; p < filled; p++) {
#  if BYTE_ORDER == LITTLE_ENDIAN
                uint32_t val = zng_memread_4(s->window + p);
#  else
                uint32_t val = ZSWAP32(zng_memread_4(s->window + p));
#  endif
                s->head[update_hash(0, val)] = 0;
            }
            /* The rest of the reset of the match finder; its settings for
             * the level stay as they were made. */
            s->window_size = 2 * s->w_size;
            s->strstart = 0;
            s->block_start = 0;
            s->lookahead = 0;
            s->insert = 0;
            s->prev_length = 0;
            s->match_available = 0;
            s->match_start = 0;
            s->ins_h = 0;
            return Z_OK;
        }
    }
#endif
    return PREFIX(deflateReset)(strm);
}
