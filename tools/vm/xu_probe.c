/* A direct look at the emulated camera's extension unit through uvcvideo,
 * independent of the updater: reads the chip ID (register 0x20FF) and times
 * block reads of the flash data selector. Usage: xu_probe /dev/videoN [N] */
#include <errno.h>
#include <fcntl.h>
#include <linux/usb/video.h>
#include <linux/uvcvideo.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

/* Opens the video device, writes the chip ID register's address through the address control, and
   reads one byte back through the value control. It then fetches the flash data control's length
   and times that many block reads of that size. The address must be set before the value read, and
   the length fetched before the loop. */
enum { UNIT = 3, SEL_REG_ADDRESS = 2, SEL_REG_VALUE = 3, SEL_FLASH_DATA = 15 };

static int query(int fd, uint8_t selector, uint8_t request, uint16_t size, uint8_t *data) {
  struct uvc_xu_control_query q = {UNIT, selector, request, size, data};
  int ret;
  /* A query interrupted by a signal is retried; any other failure is reported and returned
     negative. */
  do ret = ioctl(fd, UVCIOC_CTRL_QUERY, &q);
  while (ret < 0 && errno == EINTR);
  if (ret < 0) fprintf(stderr, "xu_probe: selector %u request 0x%02x: %s\n", selector, request, strerror(errno));
  return ret;
}

int main(int argc, char **argv) {
  if (argc < 2) return 64;
  const int reads = argc > 2 ? atoi(argv[2]) : 16;
  int fd = open(argv[1], O_RDONLY);
  if (fd < 0) {
    fprintf(stderr, "xu_probe: %s: %s\n", argv[1], strerror(errno));
    return 1;
  }
  /* The address goes low byte first, so {0xFF, 0x20} selects 0x20FF. */
  uint8_t address[2] = {0xFF, 0x20}, chip = 0, len[2] = {0, 0};
  if (query(fd, SEL_REG_ADDRESS, UVC_SET_CUR, 2, address) < 0 ||
      query(fd, SEL_REG_VALUE, UVC_GET_CUR, 1, &chip) < 0 ||
      query(fd, SEL_FLASH_DATA, UVC_GET_LEN, 2, len) < 0)
    return 1;
  /* UVC_GET_LEN answers little-endian: {0x40, 0x00} gives a 64-byte block. */
  const uint16_t block = (uint16_t)(len[0] | len[1] << 8);
  uint8_t *buffer = calloc(block ? block : 1, 1);
  struct timespec start, end;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (int i = 0; i < reads; ++i)
    if (query(fd, SEL_FLASH_DATA, UVC_GET_CUR, block, buffer) < 0) return 1;
  clock_gettime(CLOCK_MONOTONIC, &end);
  /* Seconds and nanoseconds are subtracted separately; a negative nanosecond difference still sums
     right, as in 1000 - 500 = 500 ms. */
  const double ms = (end.tv_sec - start.tv_sec) * 1e3 + (end.tv_nsec - start.tv_nsec) / 1e6;
  /* A read count of zero prints 0.00 per read instead of dividing by zero. */
  printf("xu_probe: chip-id 0x%02x, flash block %u bytes, %d block reads in %.1f ms (%.2f ms each)\n",
         chip, block, reads, ms, reads ? ms / reads : 0.0);
  free(buffer);
  close(fd);
  return 0;
}
