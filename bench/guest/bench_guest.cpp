// The guest side of the relay benchmark (bench/run.sh boots it through e2e/run.sh --bench). It
// runs as root in the test guest and plays the host program: it opens each device's hidraw node,
// writes output reports and reads input reports. Four subjects, all in this one boot:
//
//   helper          the installed helper (setuid root, admitted, logging to its file), started by
//                   the bench parent "brindle" as the ordinary user, in the classic protocol;
//   helper, protocol 2
//                   the same helper started with --protocol=2 (two length bytes per response);
//   protocol floor  the classic protocol written as plainly as possible in C, started by the same
//                   parent in the same way;
//   direct floor    one program that owns /dev/uhid and answers reports itself.
//
// Measured: the round trip (64-byte output report to a 64-byte input report), the throughput of
// input reports to a hidraw reader, system calls per frame (strace), start-up (exec to "ready")
// and peak resident memory. Work is split into blocks that alternate between the subjects, so
// that a slow spell of the emulator hits all of them alike. The result is one table, printed as
// lines "E2E|BENCH|<markdown>" for the host script.
//
//   bench_guest [--smoke | --trace-start]
//     --smoke        tiny counts, only to show that everything runs
//     --trace-start  a diagnostic: one helper start under strace -r, printed whole
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common.hpp"
#include "subject.hpp"
#include "syscalls.hpp"

namespace {

using namespace bench;

// Flood parameters: frames per write of the parent, reports in flight, reports per acknowledgement.
// The window stays below the 64 reports that hidraw queues per reader, so none is dropped.
constexpr long kBatch = 16;
constexpr long kWindow = 48;
constexpr long kUnit = 16;

struct Counts {
  long startups = 15;
  long warmup = 300;
  long rt_blocks = 5;
  long rt_per_block = 2000;
  long tp_blocks = 5;
  long tp_per_block = 4000;
  long trace_rt = 500;
  long trace_tp = 2048;
};

// The reports of a round trip. Short: every byte below 10, so that the JSON text (149 bytes)
// fits a frame of either protocol. Long: every byte 200 or more, the longest text a 64-byte
// report gives (277 bytes), which only protocol 2 can frame.
enum class Text { Short, Long };

// A report of `text`'s kind; the round trip's number is written in its first digits so that a
// stale answer shows.
void fill_report(std::uint8_t* report, long i, Text text) {
  const int base = text == Text::Long ? 200 : 0;
  report[0] = 0;  // the report number: the device numbers none
  for (int j = 0; j < 64; ++j) {
    report[1 + j] = static_cast<std::uint8_t>(base + (j < 8 ? i % 10 : (j * 7) % 10));
    if (j < 8) i /= 10;
  }
}

// Returns the number of writes the sender made (for the parent: batches of frames).
long round_trips(Subject& s, long count, std::vector<std::int64_t>* latencies,
                 Text text = Text::Short) {
  s.send("echo " + std::to_string(count));
  std::uint8_t report[65];
  std::uint8_t answer[64];
  watchdog(120);
  for (long i = 0; i < count; ++i) {
    fill_report(report, i, text);
    const std::int64_t t0 = now_ns();
    if (write(s.hidraw, report, sizeof report) != sizeof report)
      abort_run(s.label + ": hidraw write: " + std::strerror(errno));
    const ssize_t n = read(s.hidraw, answer, sizeof answer);
    const std::int64_t t1 = now_ns();
    if (n != sizeof answer || std::memcmp(answer, report + 1, sizeof answer) != 0)
      abort_run(s.label + ": wrong answer to round trip " + std::to_string(i));
    if (latencies != nullptr) latencies->push_back(t1 - t0);
  }
  watchdog(0);
  const std::string r = s.reply();
  const auto w = words(r);
  if (w.size() < 3 || w[0] != "done" || number(w[1]) != count) abort_run(s.label + ": echo: " + r);
  return w.size() > 3 ? number(w[3]) : count;
}

// Input reports per second from the sender (the parent, or the direct floor) to this reader.
double flood(Subject& s, long count, long* sender_writes) {
  const std::int64_t t0 = now_ns();
  s.send("flood " + std::to_string(count) + " " + std::to_string(kBatch) + " " +
         std::to_string(kWindow) + " " + std::to_string(kUnit));
  std::uint8_t report[64];
  watchdog(120);
  for (long received = 0; received < count;) {
    const ssize_t n = read(s.hidraw, report, sizeof report);
    if (n != sizeof report) abort_run(s.label + ": hidraw read: " + std::strerror(errno));
    std::uint32_t sequence = 0;
    std::memcpy(&sequence, report, sizeof sequence);
    if (sequence != static_cast<std::uint32_t>(received))
      abort_run(s.label + ": report " + std::to_string(received) + " arrived as " +
                std::to_string(sequence));
    ++received;
    if (received % kUnit == 0) write_all(s.control, "+");
  }
  const std::int64_t t1 = now_ns();
  watchdog(0);
  const std::string r = s.reply();
  const auto w = words(r);
  if (w.size() != 3 || w[0] != "done") abort_run(s.label + ": flood: " + r);
  if (sender_writes != nullptr) *sender_writes = number(w[2]);
  return static_cast<double>(count) * 1e9 / static_cast<double>(t1 - t0);
}

// Start-ups of the helper (exec to "ready") and of the protocol floor (exec to its first byte),
// alternating, each in a working directory of its own.
struct Starts {
  std::vector<double> helper_ms, protocol_ms;
  std::vector<double> helper_hwm, protocol_hwm;        // VmHWM at "ready", KiB
  std::vector<double> helper_faults, protocol_faults;  // minor page faults from fork to exit
};

Starts measure_starts(long runs, const std::string& name) {
  Starts out;
  Subject h("helper", "helper-" + name, kHelper);
  Subject p("protocol", "protocol-" + name, kProtocolFloor);
  spawn(h, {kParent, kHelper});
  spawn(p, {kParent, kProtocolFloor});
  for (long run = 0; run < runs; ++run) {
    for (int k = 0; k < 2; ++k) {
      const bool helper_turn = (run + k) % 2 == 0;
      Subject& s = helper_turn ? h : p;
      const StartTimes t = start_child(s);
      const auto hwm = static_cast<double>(status_kib(s.pid, "VmHWM"));
      const auto faults = static_cast<double>(stop_child(s));
      if (helper_turn) {
        out.helper_ms.push_back(static_cast<double>(t.ready_ns) / 1e6);
        out.helper_hwm.push_back(hwm);
        out.helper_faults.push_back(faults);
        // Keep one earlier log file, as a user has: each start moves it aside once.
        if (DIR* dir = opendir(h.workdir.c_str())) {
          while (const dirent* e = readdir(dir)) {
            const std::string f = e->d_name;
            if (f.rfind("Brindle_r", 0) == 0 && f != "Brindle_rCURRENT.log")
              unlink((h.workdir + "/" + f).c_str());
          }
          closedir(dir);
        }
      } else {
        out.protocol_ms.push_back(static_cast<double>(t.first_ns) / 1e6);
        out.protocol_hwm.push_back(hwm);
        out.protocol_faults.push_back(faults);
      }
      sleep_ms(20);
    }
  }
  for (Subject* s : {&h, &p}) {
    s->send("quit");
    int status = 0;
    waitpid(s->controller, &status, 0);
  }
  return out;
}

// A diagnostic, not part of the table: a few helper starts under strace (which runs the parent
// as the ordinary user and keeps the helper's setuid), with the time between calls, printed whole
// for the last start.
void trace_start() {
  Subject h("helper", "helper-trace", kHelper);
  const std::string file = "/tmp/strace-start.txt";
  spawn(h, {kStrace, "-f", "-r", "-u", "user", "-o", file, kParent, kHelper}, true);
  pid_t last = -1;
  for (int run = 0; run < 3; ++run) {
    start_child(h);
    last = h.pid;
    stop_child(h);
  }
  h.send("quit");
  int status = 0;
  waitpid(h.controller, &status, 0);
  const std::string text = read_text(file);
  const std::string prefix = std::to_string(last) + " ";
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    if (line.rfind(prefix, 0) == 0) note(line.substr(0, 160));
  }
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  signal(SIGALRM, on_alarm);
  Counts n;
  const bool smoke = argc > 1 && std::string_view(argv[1]) == "--smoke";
  if (smoke) n = Counts{2, 10, 2, 50, 2, 256, 20, 256};
  // The protocol floor is never setuid: it opens the device as the ordinary user.
  if (chmod("/dev/uhid", 0666) != 0) abort_run("chmod /dev/uhid");
  mkdir(kHome, 0755);
  if (chown(kHome, kUser, kUserGroup) != 0) abort_run("chown " + std::string(kHome));
  if (argc > 1 && std::string_view(argv[1]) == "--trace-start") {
    trace_start();
    return 0;
  }

  Subject helper("helper", "helper", kHelper);
  Subject helper2("helper2", "helper2", kHelper, "--protocol=2", "rdy02");
  Subject protocol("protocol", "protocol", kProtocolFloor);
  Subject direct("direct", "direct");

  // --- start-up: exec to "ready" (helper) and to the first byte (protocol floor) ---
  say("start-up, " + std::to_string(n.startups) + " runs each, with and without ASLR");
  const Starts starts = measure_starts(n.startups, "start");
  // The emulator keeps translated code by virtual address, so with address space layout
  // randomisation every start translates all the code it runs anew. Without it, the same
  // starts show what is left once that translation is reused.
  const std::string aslr_path = "/proc/sys/kernel/randomize_va_space";
  const std::string aslr = read_text(aslr_path);
  write_text(aslr_path, "0\n");
  const Starts fixed_starts = measure_starts(n.startups, "start-fixed");
  write_text(aslr_path, aslr.empty() ? "2\n" : aslr);

  // --- the four sessions, each with its hidraw node open ---
  say("starting the four subjects");
  Subject* subjects[] = {&helper, &helper2, &protocol, &direct};
  for (Subject* s : subjects) open_session(*s);

  // The round trips' work: each subject with short texts, and the helper under protocol 2 also
  // with long ones, which the classic protocol would drop.
  struct Work {
    Subject* subject;
    Text text;
    std::string key;
  };
  const std::vector<Work> work = {{&helper, Text::Short, "helper"},
                                  {&helper2, Text::Short, "helper2"},
                                  {&protocol, Text::Short, "protocol"},
                                  {&direct, Text::Short, "direct"},
                                  {&helper2, Text::Long, "helper2-long"}};
  for (const Work& w : work) round_trips(*w.subject, n.warmup, nullptr, w.text);

  // --- round trips, in blocks that rotate the order of the work ---
  say("round trips: " + std::to_string(n.rt_blocks) + " blocks of " +
      std::to_string(n.rt_per_block) + " per subject");
  std::map<std::string, std::vector<std::int64_t>> latencies;
  std::map<std::string, std::string> block_medians;
  for (long block = 0; block < n.rt_blocks; ++block) {
    for (std::size_t k = 0; k < work.size(); ++k) {
      const Work& w = work[(static_cast<std::size_t>(block) + k) % work.size()];
      std::vector<std::int64_t> these;
      round_trips(*w.subject, n.rt_per_block, &these, w.text);
      block_medians[w.key] += " " + fixed(static_cast<double>(percentile(these, 0.5)) / 1000, 1);
      latencies[w.key].insert(latencies[w.key].end(), these.begin(), these.end());
    }
  }

  // --- throughput ---
  say("throughput: " + std::to_string(n.tp_blocks) + " blocks of " +
      std::to_string(n.tp_per_block) + " reports per subject");
  std::map<std::string, std::vector<double>> rates;
  for (Subject* s : subjects) flood(*s, kBatch * kWindow, nullptr);  // warm-up
  for (long block = 0; block < n.tp_blocks; ++block) {
    for (std::size_t k = 0; k < std::size(subjects); ++k) {
      Subject& s = *subjects[(static_cast<std::size_t>(block) + k) % std::size(subjects)];
      rates[s.label].push_back(flood(s, n.tp_per_block, nullptr));
    }
  }

  // --- system calls ---
  say("system calls under strace");
  std::map<std::string, SyscallCounts> rt_calls, tp_calls;
  std::map<std::string, long> tp_writes, rt_writes;
  // A trace is taken again when it shows fewer device writes than reports went through: on a
  // busy host strace has been seen to lose lines.
  const auto complete = [](const SyscallCounts& c, long reports) {
    const auto it = c.by_kind.find("write /dev/uhid");
    return it != c.by_kind.end() && it->second >= reports;
  };
  for (Subject* s : subjects) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      Trace t = attach(*s, s->label + "-rt");
      rt_writes[s->label] = round_trips(*s, n.trace_rt, nullptr);
      rt_calls[s->label] = detach(t);
      if (complete(rt_calls[s->label], n.trace_rt)) break;
      say(s->label + ": the round-trip trace lost lines; again");
    }
    for (int attempt = 0; attempt < 3; ++attempt) {
      Trace t = attach(*s, s->label + "-tp");
      flood(*s, n.trace_tp, &tp_writes[s->label]);
      tp_calls[s->label] = detach(t);
      if (complete(tp_calls[s->label], n.trace_tp)) break;
      say(s->label + ": the flood trace lost lines; again");
    }
  }

  // --- peak resident memory after all of it, then the end ---
  std::map<std::string, long> hwm;
  for (Subject* s : subjects) hwm[s->label] = status_kib(s->pid, "VmHWM");
  for (Subject* s : {&helper, &helper2, &protocol}) stop_child(*s);
  for (Subject* s : subjects) s->send("quit");
  for (Subject* s : subjects) {
    int status = 0;
    waitpid(s->controller, &status, 0);
  }

  // --- the table ---
  // Each figure: the helper, the helper under protocol 2, the protocol floor, the direct floor.
  struct Four {
    double h, h2, p, d;
  };
  const auto rt = [&](double q) {
    const auto at = [&](const std::string& key) {
      return static_cast<double>(percentile(latencies[key], q)) / 1000.0;
    };
    return Four{at("helper"), at("helper2"), at("protocol"), at("direct")};
  };
  const auto per = [](const SyscallCounts& c, long count) {
    return static_cast<double>(c.total) / static_cast<double>(count);
  };
  const auto stdin_reads = [](const SyscallCounts& c, long writes) {
    return static_cast<double>(c.stdin_reads) / static_cast<double>(std::max(1L, writes));
  };
  const Four rt50 = rt(0.5), rt99 = rt(0.99);
  const Four tp{median(rates["helper"]), median(rates["helper2"]), median(rates["protocol"]),
                median(rates["direct"])};
  const Four sc_rt{per(rt_calls["helper"], n.trace_rt), per(rt_calls["helper2"], n.trace_rt),
                   per(rt_calls["protocol"], n.trace_rt), per(rt_calls["direct"], n.trace_rt)};
  const Four sc_tp{per(tp_calls["helper"], n.trace_tp), per(tp_calls["helper2"], n.trace_tp),
                   per(tp_calls["protocol"], n.trace_tp), per(tp_calls["direct"], n.trace_tp)};
  const Four in_rt{stdin_reads(rt_calls["helper"], rt_writes["helper"]),
                   stdin_reads(rt_calls["helper2"], rt_writes["helper2"]),
                   stdin_reads(rt_calls["protocol"], rt_writes["protocol"]), 0};
  const Four in_b{stdin_reads(tp_calls["helper"], tp_writes["helper"]),
                  stdin_reads(tp_calls["helper2"], tp_writes["helper2"]),
                  stdin_reads(tp_calls["protocol"], tp_writes["protocol"]), 0};
  const Four peak{static_cast<double>(hwm["helper"]), static_cast<double>(hwm["helper2"]),
                  static_cast<double>(hwm["protocol"]), static_cast<double>(hwm["direct"])};
  const double start_h = median(starts.helper_ms), start_p = median(starts.protocol_ms);
  const double fixed_h = median(fixed_starts.helper_ms), fixed_p = median(fixed_starts.protocol_ms);
  const double long_rt = static_cast<double>(percentile(latencies["helper2-long"], 0.5)) / 1000.0;
  const auto yes = [](bool ok) { return std::string(ok ? "met" : "**missed**"); };
  const auto both = [&](bool helper_ok, bool two_ok) {
    return yes(helper_ok) + "; " + yes(two_ok);
  };

  row({"Figure", "helper", "helper, protocol 2", "protocol floor", "direct floor",
       "helper ÷ protocol", "helper ÷ direct", "protocol 2 ÷ classic", "goal", ""});
  row({"---", "---:", "---:", "---:", "---:", "---:", "---:", "---:", "---", "---"});
  // A figure of all four subjects, with its two goals: the helper against the protocol floor, and
  // protocol 2 against the classic helper.
  const auto four = [&](const std::string& figure, const Four& f, int digits,
                        const std::string& goal, bool helper_ok, const std::string& goal2,
                        bool two_ok) {
    const bool direct = f.d > 0;
    row({figure, fixed(f.h, digits), fixed(f.h2, digits), fixed(f.p, digits),
         direct ? fixed(f.d, digits) : "—", ratio(f.h, f.p), direct ? ratio(f.h, f.d) : "—",
         ratio(f.h2, f.h), goal2.empty() ? goal : goal + "; protocol 2 " + goal2,
         goal2.empty() ? yes(helper_ok) : both(helper_ok, two_ok)});
  };
  four("round trip, median (µs)", rt50, 1, "≤ 1.1 × protocol", rt50.h <= 1.1 * rt50.p,
       "≤ 1.05 × classic", rt50.h2 <= 1.05 * rt50.h);
  four("round trip, 99th percentile (µs)", rt99, 1, "≤ 1.1 × protocol", rt99.h <= 1.1 * rt99.p,
       "≤ 1.1 × classic", rt99.h2 <= 1.1 * rt99.h);
  row({"round trip with a 277-byte text, median (µs)", "—", fixed(long_rt, 1), "—", "—", "—", "—",
       ratio(long_rt, rt50.h), "(protocol 2 only; against the classic 149-byte trip)", ""});
  // Input reports take the same path in both protocols: their ratio shows only how far two
  // processes doing the same work differ under the emulator (runs have given 0.95 to 1.05).
  four("throughput (input reports/s)", tp, 0, "≥ 0.95 × protocol", tp.h >= 0.95 * tp.p, "", true);
  // How many frames one read of standard input takes depends on timing, not on the protocol: the
  // same code reads both, so protocol 2 may differ from the classic helper by that chance.
  four("system calls per round trip", sc_rt, 2, "≤ protocol", sc_rt.h <= sc_rt.p,
       "≤ 1.05 × classic", sc_rt.h2 <= 1.05 * sc_rt.h);
  four("reads of stdin per batch in round trips (a batch: frame + request)", in_rt, 2,
       "≤ 1 per batch", in_rt.h <= 1.0, "≤ 1 per batch", in_rt.h2 <= 1.0);
  four("system calls per input report (flood)", sc_tp, 3, "≤ protocol", sc_tp.h <= sc_tp.p,
       "≤ 1.05 × classic", sc_tp.h2 <= 1.05 * sc_tp.h);
  four("reads of stdin per batch of " + std::to_string(kBatch) + " frames (flood)", in_b, 3, "≤ 1",
       in_b.h <= 1.0, "≤ 1", in_b.h2 <= 1.0);
  row({"start-up, exec to \"ready\" / first byte, median (ms)", fixed(start_h, 2), "—",
       fixed(start_p, 2), "—", ratio(start_h, start_p), "—", "—", "≤ 3 × protocol",
       yes(start_h <= 3 * start_p)});
  row({"start-up as above, ASLR off (diagnostic, see below)", fixed(fixed_h, 2), "—",
       fixed(fixed_p, 2), "—", ratio(fixed_h, fixed_p), "—", "—", "(diagnostic)", ""});
  four("peak RSS after the whole run, VmHWM (KiB)", peak, 0, "< 4096 KiB",
       peak.h > 0 && peak.h<4096, "< 4096 KiB", peak.h2> 0 && peak.h2 < 4096);
  const double start_hwm_h = median(starts.helper_hwm), start_hwm_p = median(starts.protocol_hwm);
  row({"peak RSS at \"ready\", VmHWM, median (KiB)", fixed(start_hwm_h, 0), "—",
       fixed(start_hwm_p, 0), "—", ratio(start_hwm_h, start_hwm_p), "—", "—", "< 4096 KiB",
       yes(start_hwm_h < 4096)});
  const double faults_h = median(starts.helper_faults), faults_p = median(starts.protocol_faults);
  row({"minor page faults, fork to exit of a start, median", fixed(faults_h, 0), "—",
       fixed(faults_p, 0), "—", ratio(faults_h, faults_p), "—", "—", "(diagnostic)", ""});
  note("");
  note("Counts: " + std::to_string(n.rt_blocks * n.rt_per_block) + " round trips and " +
       std::to_string(n.tp_blocks) + " floods of " + std::to_string(n.tp_per_block) +
       " reports per subject (throughput: median of the floods; " + std::to_string(kBatch) +
       " frames per write of the parent, at most " + std::to_string(kWindow) +
       " reports in flight), " + std::to_string(n.startups) + " starts each, strace over " +
       std::to_string(n.trace_rt) + " round trips and " + std::to_string(n.trace_tp) + " reports.");
  note("Round-trip medians per block (µs): helper" + block_medians["helper"] +
       "; helper, protocol 2" + block_medians["helper2"] + "; the same with 277-byte texts" +
       block_medians["helper2-long"] + "; protocol floor" + block_medians["protocol"] +
       "; direct floor" + block_medians["direct"] + ".");
  for (Subject* s : subjects) {
    const std::string name = s == &helper2 ? "helper under protocol 2" : s->label;
    note("System calls of the " + name +
         " per round trip: " + breakdown(rt_calls[s->label], static_cast<double>(n.trace_rt)) +
         "; per flood report: " + breakdown(tp_calls[s->label], static_cast<double>(n.trace_tp)) +
         ".");
  }
  note("Start-up quartiles (ms): helper " + fixed(quantile(starts.helper_ms, 0.25), 2) + " to " +
       fixed(quantile(starts.helper_ms, 0.75), 2) + ", protocol floor " +
       fixed(quantile(starts.protocol_ms, 0.25), 2) + " to " +
       fixed(quantile(starts.protocol_ms, 0.75), 2) + "; with ASLR off: helper " +
       fixed(quantile(fixed_starts.helper_ms, 0.25), 2) + " to " +
       fixed(quantile(fixed_starts.helper_ms, 0.75), 2) + ", protocol floor " +
       fixed(quantile(fixed_starts.protocol_ms, 0.25), 2) + " to " +
       fixed(quantile(fixed_starts.protocol_ms, 0.75), 2) + ".");
  note(
      "ASLR off: the emulator (TCG) keeps translated code by virtual address, so with address "
      "space layout randomisation every start translates all the code it runs anew; without it "
      "the translation is reused, and what is left is the start-up work itself.");
  return 0;
}
