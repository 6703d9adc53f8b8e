/* The protocol floor: the helper's protocol on standard input and output, written as plainly as
 * the protocol allows, in C. It creates the same device, writes "ready", then serves request
 * frames with one read and one write per step: a length byte, then the payload (one UHID_INPUT2
 * record), or for length 0 one device event answered as a length byte and its JSON text in one
 * write. No logging, no privilege steps, no checks beyond what the protocol needs (an event whose
 * text does not fit a frame is skipped, as the helper does). It is never installed setuid: the
 * benchmark makes /dev/uhid writable for it. */
#include <fcntl.h>
#include <linux/input.h>
#include <linux/uhid.h>
#include <string.h>
#include <unistd.h>

static const unsigned char kDescriptor[32] = {
    0x06, 0xD0, 0xF1, 0x09, 0x01, 0xA1, 0x01, 0x09, 0x20, 0x15, 0x00, 0x25, 0xFF, 0x95, 0x40, 0x75,
    0x08, 0x81, 0x02, 0x09, 0x21, 0x15, 0x00, 0x25, 0xFF, 0x75, 0x08, 0x95, 0x40, 0x91, 0x02, 0xC0};

static int put_text(char* out, const char* text) {
  int n = (int)strlen(text);
  memcpy(out, text, (size_t)n);
  return n;
}

/* The JSON text of one event after the length byte at out[-1]; its length. */
static int event_json(const struct uhid_event* ev, char* out) {
  switch (ev->type) {
    case UHID_START:
      return put_text(out, "\"Start\"");
    case UHID_STOP:
      return put_text(out, "\"Stop\"");
    case UHID_OPEN:
      return put_text(out, "\"Open\"");
    case UHID_CLOSE:
      return put_text(out, "\"Close\"");
    case UHID_GET_REPORT:
      return put_text(out, "\"GetReport\"");
    case UHID_SET_REPORT:
      return put_text(out, "\"SetReport\"");
    case UHID_OUTPUT: {
      int n = put_text(out, "{\"Output\":{\"data\":[");
      for (int i = 1; i < ev->u.output.size; i++) {
        unsigned v = ev->u.output.data[i];
        if (i > 1) out[n++] = ',';
        if (v >= 100) out[n++] = (char)('0' + v / 100);
        if (v >= 10) out[n++] = (char)('0' + v / 10 % 10);
        out[n++] = (char)('0' + v % 10);
      }
      return n + put_text(out + n, "]}}");
    }
    default:
      return 0;
  }
}

int main(void) {
  static struct uhid_event ev;
  static char frame[1 + 16 * 1024];
  unsigned char n;

  int fd = open("/dev/uhid", O_RDWR | O_CLOEXEC);
  if (fd < 0) return 2;
  memset(&ev, 0, sizeof ev);
  ev.type = UHID_CREATE2;
  strcpy((char*)ev.u.create2.name, "Brindle-HID");
  memcpy(ev.u.create2.rd_data, kDescriptor, sizeof kDescriptor);
  ev.u.create2.rd_size = sizeof kDescriptor;
  ev.u.create2.bus = BUS_USB;
  ev.u.create2.vendor = 0x2498;
  ev.u.create2.product = 0x1881;
  if (write(fd, &ev, sizeof ev) != sizeof ev) return 2;
  if (write(1, "ready", 5) != 5) return 0;

  for (;;) {
    if (read(0, &n, 1) != 1) return 0;
    if (n > 0) {
      memset(&ev, 0, sizeof ev);
      ev.type = UHID_INPUT2;
      ev.u.input2.size = n;
      if (read(0, ev.u.input2.data, n) != n) return 0;
      if (write(fd, &ev, sizeof ev) < 0) return 0;
      continue;
    }
    int len;
    do {
      if (read(fd, &ev, sizeof ev) != sizeof ev) return 101;
      len = event_json(&ev, frame + 1);
    } while (len == 0 || len > 255);
    frame[0] = (char)len;
    if (write(1, frame, (size_t)len + 1) < 0) return 0;
  }
}
