/* OPENSSL_cleanse for the image: a wipe the compiler cannot drop as a dead store. */
#include <openssl/crypto.h>

void OPENSSL_cleanse(void *Pointer, size_t Length) {
  volatile unsigned char *Byte = (volatile unsigned char *)Pointer;
  while (Length-- != 0) *Byte++ = 0;
}
