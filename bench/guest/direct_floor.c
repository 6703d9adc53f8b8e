/* The direct floor, the physical limit of the relay: one program that owns the device itself and
 * answers each output report with the same bytes as an input report, with no parent and no
 * protocol in between (one read and one write of /dev/uhid per report). It takes the benchmark's
 * commands on descriptor 3, one line each, answered with one line, as the bench parent does:
 *
 *   (at start)       -> ready
 *   echo N           answer N output reports                     -> done N <skipped events>
 *   flood N B W U    write N input reports (B is ignored: one record per write), keeping at most
 *                    W unacknowledged; each byte read from descriptor 3 acknowledges U
 *                                                                 -> done N <writes>
 *   quit             end (closing the device removes it)
 */
#include <errno.h>
#include <fcntl.h>
#include <linux/input.h>
#include <linux/uhid.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

enum { kControl = 3, kDevice = 4 };

static const unsigned char kDescriptor[32] = {
    0x06, 0xD0, 0xF1, 0x09, 0x01, 0xA1, 0x01, 0x09, 0x20, 0x15, 0x00, 0x25, 0xFF, 0x95, 0x40, 0x75,
    0x08, 0x81, 0x02, 0x09, 0x21, 0x15, 0x00, 0x25, 0xFF, 0x75, 0x08, 0x95, 0x40, 0x91, 0x02, 0xC0};

static struct uhid_event ev;

static void reply(const char* line) {
  size_t len = strlen(line);
  if (write(kControl, line, len) != (ssize_t)len) exit(3);
}

/* One command line from descriptor 3, without its line end; NULL at its end. */
static char* next_line(void) {
  static char line[256];
  size_t n = 0;
  for (;;) {
    char c;
    ssize_t r = read(kControl, &c, 1);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return NULL;
    if (c == '\n') break;
    if (n + 1 < sizeof line) line[n++] = c;
  }
  line[n] = '\0';
  return line;
}

static void echo(long count) {
  long done = 0, skipped = 0;
  char text[64];
  while (done < count) {
    if (read(kDevice, &ev, sizeof ev) != sizeof ev) exit(101);
    if (ev.type != UHID_OUTPUT || ev.u.output.size < 1) {
      skipped++;
      continue;
    }
    /* The kernel puts the report number (0: the device numbers none) before the data. */
    unsigned size = ev.u.output.size - 1u;
    memmove(ev.u.input2.data, ev.u.output.data + 1, size);
    ev.type = UHID_INPUT2;
    ev.u.input2.size = (unsigned short)size;
    if (write(kDevice, &ev, sizeof ev) < 0) exit(4);
    done++;
  }
  snprintf(text, sizeof text, "done %ld %ld\n", done, skipped);
  reply(text);
}

static void flood(long count, long window, long unit) {
  long credits = window, acknowledged = 0, sent = 0;
  char acks[64], text[64];
  memset(&ev, 0, sizeof ev);
  ev.type = UHID_INPUT2;
  ev.u.input2.size = 64;
  while (sent < count) {
    while (credits < 1) {
      ssize_t r = read(kControl, acks, sizeof acks);
      if (r <= 0) exit(3);
      credits += r * unit;
      acknowledged += r;
    }
    memcpy(ev.u.input2.data, &sent, 4); /* sequence number, little-endian */
    if (write(kDevice, &ev, sizeof ev) < 0) exit(4);
    sent++;
    credits--;
  }
  /* Take the acknowledgements still due, so none is read as a command. */
  while (acknowledged < count / unit) {
    ssize_t r = read(kControl, acks, (size_t)(count / unit - acknowledged));
    if (r <= 0) exit(3);
    acknowledged += r;
  }
  snprintf(text, sizeof text, "done %ld %ld\n", count, sent);
  reply(text);
}

int main(void) {
  int fd = open("/dev/uhid", O_RDWR | O_CLOEXEC);
  if (fd < 0 || dup2(fd, kDevice) != kDevice) return 2;
  memset(&ev, 0, sizeof ev);
  ev.type = UHID_CREATE2;
  strcpy((char*)ev.u.create2.name, "Brindle-HID");
  memcpy(ev.u.create2.rd_data, kDescriptor, sizeof kDescriptor);
  ev.u.create2.rd_size = sizeof kDescriptor;
  ev.u.create2.bus = BUS_USB;
  ev.u.create2.vendor = 0x2498;
  ev.u.create2.product = 0x1881;
  if (write(kDevice, &ev, sizeof ev) != sizeof ev) return 2;
  if (fd != kDevice) close(fd);
  reply("ready\n");

  char* line;
  while ((line = next_line()) != NULL) {
    long a = 0, b = 0, w = 0, u = 0;
    if (sscanf(line, "echo %ld", &a) == 1) {
      echo(a);
    } else if (sscanf(line, "flood %ld %ld %ld %ld", &a, &b, &w, &u) == 4 && u > 0) {
      flood(a, w, u);
    } else if (strcmp(line, "quit") == 0) {
      return 0;
    } else {
      reply("fail unknown command\n");
    }
  }
  return 0;
}
