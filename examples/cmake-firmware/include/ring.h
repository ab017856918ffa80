/* ring.h - a small ring buffer; its trace point sits in a header */
#ifndef RING_H
#define RING_H

#include "trace.h"

#define RING_SIZE 8u

struct ring {
    unsigned char data[RING_SIZE];
    unsigned head;
};

static inline void ring_put(struct ring *r, unsigned char byte)
{
    r->data[r->head % RING_SIZE] = byte;
    r->head++;
    TRACE11(3, ring, 2, "ring: byte 0x%02x, %u in all", byte, r->head);
}

#endif
