/* A branchy, interpreter-like loop: a tiny stack-machine bytecode (switch dispatch) that counts
   primes below a bound by trial division; the output is the count and a checksum. */
#include <stddef.h>
#include <stdint.h>

enum { PUSH, LOAD, STORE, ADD, SUB, MUL, MOD, LT, JZ, JMP, DUP, POP, HALT };
static uint8_t out[8];

/* vars: 0 n, 1 count, 2 d, 3 limit, 4 checksum */
static const int32_t program[] = {
    PUSH, 2, STORE, 0,                     /* n = 2 */
    /* 4: outer */
    LOAD, 0, LOAD, 3, LT, JZ, 67,          /* if !(n < limit) goto end */
    PUSH, 2, STORE, 2,                     /* d = 2 */
    /* 15: inner */
    LOAD, 2, LOAD, 2, MUL, LOAD, 0, PUSH, 1, ADD, LT, JZ, 44, /* if !(d*d < n+1) goto prime */
    LOAD, 0, LOAD, 2, MOD, JZ, 58,         /* if n % d == 0 goto next */
    LOAD, 2, PUSH, 1, ADD, STORE, 2, JMP, 15,
    /* 44: prime */
    LOAD, 1, PUSH, 1, ADD, STORE, 1,       /* count++ (falls through to the checksum) */
    /* 51: checksum */
    LOAD, 4, LOAD, 0, ADD, STORE, 4,       /* checksum += n */
    /* 58: next */
    LOAD, 0, PUSH, 1, ADD, STORE, 0, JMP, 4,
    /* 67: end */
    HALT};

static int32_t execute(int32_t limit) {
  int32_t vars[8] = {0};
  int32_t stack[64];
  int sp = 0;
  size_t pc = 0;
  vars[3] = limit;
  for (;;) {
    int32_t op = program[pc++];
    switch (op) {
      case PUSH: stack[sp++] = program[pc++]; break;
      case LOAD: stack[sp++] = vars[program[pc++]]; break;
      case STORE: vars[program[pc++]] = stack[--sp]; break;
      case ADD: sp--; stack[sp - 1] += stack[sp]; break;
      case SUB: sp--; stack[sp - 1] -= stack[sp]; break;
      case MUL: sp--; stack[sp - 1] *= stack[sp]; break;
      case MOD: sp--; stack[sp - 1] %= stack[sp]; break;
      case LT: sp--; stack[sp - 1] = stack[sp - 1] < stack[sp]; break;
      case JZ: { int32_t t = program[pc++]; if (stack[--sp] == 0) pc = (size_t)t; break; }
      case JMP: pc = (size_t)program[pc]; break;
      case DUP: stack[sp] = stack[sp - 1]; sp++; break;
      case POP: sp--; break;
      default: return vars[1] ^ (vars[4] << 8);
    }
  }
}

static int64_t run(void) {
  int32_t r = execute(100000);
  for (int i = 0; i < 4; ++i) out[i] = (uint8_t)(r >> (8 * i));
  return (int64_t)(((uint64_t)(uintptr_t)out << 32) | 4u);
}

#include "guest_abi.h"
