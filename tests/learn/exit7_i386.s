# A program of the 32-bit ABI for the observer's tests: exits with status 7
# through int $0x80, a call that the learner's filter does not know.
.globl _start
_start:
    movl $1, %eax
    movl $7, %ebx
    int $0x80
