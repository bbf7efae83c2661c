// The payload is read, so the linker keeps its section.
extern const unsigned char payload[];
__asm__(".section .payload,\"dr\"\n.globl payload\npayload:\n.incbin \"payload.bin\"\n.text\n");
unsigned long long efi_main(void* image, void* system) {
  (void)system;
  return payload[(unsigned long long)image & 0xFF];
}
