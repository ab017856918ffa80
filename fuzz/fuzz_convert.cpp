// libFuzzer target: the scanner and the conversion of one source, read from
// an in-memory file, with settings taken from the input.
//
// Input layout (missing parts take their defaults):
//   byte 0   switches: bit 0 edition 0.0.1, bit 1 -pn, bit 2 raw_quotes set
//            at the start, bit 3 compare the output with the source (as a
//            real pass does), bit 4 level bounds at the ends of int, bits 5
//            to 7 the bytes one read of the source takes (the whole buffer,
//            or 1, 2, 3, 7, 16, 61 or 255), so that short inputs cross many
//            buffer ends
//   byte 1-3 minlvl, maxlvl, leglvl, each a signed byte
//   then     the category list up to a line feed, the legacy category up to
//            a line feed, and the rest is the source.
//
// Every input is converted twice: token by token (next_token and
// pass_whitespace alone) and with the scanner's fast way through ordinary
// text. Both must give the same output bytes (and in edition 0.0.1, which
// keeps the temporary file after an error, those written before the error),
// records, line number and error line: a conversion that meets an error
// keeps the first, and both must stop at the same one, with the source
// ended and nothing more written or recorded. Besides what the sanitizers
// catch, a run must keep these promises: a run that met no trace point
// gives the source back byte for byte; a compared output reports
// "unchanged" exactly when it is; the trace point file holds one line per
// number given out; converting the output once more with the same settings
// changes neither the text nor the records (unless it holds // comments,
// which move when they stand inside a head).
#include <sys/mman.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "cli/edition_222.h"
#include "cli/workers.h"
#include "convert/convert.h"
#include "edition001/edition001.h"
#include "files/trace_point_file.h"
#include "report/messages.h"
#include "scan/scanner.h"

namespace {

void check(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "broken promise: %s\n", what);
    std::abort();
}

std::string contents_of(int fd) {
    std::string s;
    char buf[4096];
    for (off_t at = 0;;) {
        ssize_t n = pread(fd, buf, sizeof buf, at);
        if (n <= 0) return s;
        s.append(buf, static_cast<std::size_t>(n));
        at += n;
    }
}

int memfd_with(std::string_view bytes) {
    int fd = memfd_create("kolvi-fuzz", MFD_CLOEXEC);
    if (fd < 0) std::abort();
    for (std::size_t done = 0; done < bytes.size();) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) std::abort();
        done += static_cast<std::size_t>(n);
    }
    lseek(fd, 0, SEEK_SET);
    return fd;
}

std::string_view take_line(std::string_view& rest, std::size_t max) {
    std::size_t end = rest.find('\n');
    if (end == std::string_view::npos || end > max) return {};
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    return line;
}

bool one_plain_token(std::string_view text) {
    if (text.empty() || text[0] == '"') return false;
    for (char c : text)
        if (std::strchr(" \t\n\v\f\r;:,{}+-/*=()[]", c) != nullptr) return false;
    return true;
}

struct Outcome {
    bool completed = false;
    std::string text;     // the converted source, or what was written of it before an error
    std::string records;  // the trace point file
    std::string console;  // the error line, if any
    int line = 0;         // line_number at the end
};

bool operator==(const Outcome& a, const Outcome& b) {
    return a.completed == b.completed && a.text == b.text && a.records == b.records && a.console == b.console &&
           a.line == b.line;
}

// Standard output, where the error line goes: an in-memory file.
int console_fd = -1;

void clear_console() {
    std::fflush(stdout);
    if (ftruncate(console_fd, 0) != 0 || lseek(console_fd, 0, SEEK_SET) != 0) std::abort();
}

// The settings the conversion reads, taken from the input.
kolvi::Selection selection;

// The file the output stream writes once the text differs.
int output_file = -1;
void give_output_file() {
    if (kolvi::out_needs_file(kolvi::output_stream)) kolvi::out_give_file(kolvi::output_stream, dup(output_file));
}

// The text an output stream stopped by an error was given, as edition
// 0.0.1's temporary file keeps it: what went to its file, or, where it
// compared with the source until then, the source's bytes that it matched
// and what it held from the first difference on.
std::string text_so_far(std::string_view source, int out_fd) {
    kolvi::OutStream& s = kolvi::output_stream;
    if (s.fd >= 0) {
        check(kolvi::out_close(s), "the output is written");
        return contents_of(out_fd);
    }
    return std::string(source.substr(0, static_cast<std::size_t>(s.offset))) + s.held;
}

// One pass over `source` with the current settings, as the run driver and
// the file work would do it, but in memory; `in_blocks` picks the scanner's
// way through ordinary text.
Outcome convert_once(std::string_view source, bool compare, int start_raw, int in_blocks) {
    using namespace kolvi;
    scan_in_blocks = in_blocks;
    clear_console();
    verbose = 0;
    source_path = "/fuzz/source.c";
    line_number = 1;
    cur_token.clear();
    echo_whitespace = 1;
    raw_quotes = start_raw;
    next_number = total_count = 1;
    legacy_count = 0;

    const int out_fd = memfd_with({});
    const int tp_fd = memfd_with({});
    const int ref_fd = memfd_with(source);
    // The streams close their descriptors; these stay open for reading.
    attach_trace_point_file(dup(tp_fd));
    in_attach(source_stream, memfd_with(source));
    output_file = out_fd;
    if (compare) out_compare_with(output_stream, source_stream, ref_fd);
    else out_attach(output_stream, dup(out_fd));

    Outcome o;
    start_source();
    const std::optional<SourceError> error =
        convert_source(selection, ConvertSink{write_trace_point_record, nullptr, give_output_file});
    o.completed = !error;

    if (o.completed) {
        check(source_stream.fd < 0, "the scanner closes the source at its end");
        check(echo_whitespace == 1, "whitespace is echoed again after every trace point");
        const bool unchanged = compare && out_finish_compare(output_stream);
        give_output_file();
        check(out_close(output_stream), "the output is written");
        close_trace_point_file();  // stops the run if the records cannot be written
        const std::string written = contents_of(out_fd);
        if (unchanged) check(written.empty(), "an unchanged output writes nothing");
        o.text = unchanged ? std::string(source) : written;
        if (compare && !unchanged) check(o.text != source, "an output equal to the source counts as unchanged");
        o.records = contents_of(tp_fd);
        long lines = 0;
        for (char c : o.records) lines += c == '\n';
        check(lines == next_number - 1, "one record per number given out");
        check(next_number <= total_count, "active trace points are counted among all");
    } else {
        // The conversion stopped at its first error, which it kept: the
        // source ended there, and the output stream took nothing more.
        check(source_stream.fd < 0, "an error ends the source");
        check(output_stream.mode == OutMode::stopped, "an error stops the output stream");
        check(next_token() == 0, "the scanner gives no token after an error");
        // What a run does with it: the error line at its line, then, as a
        // stop leaves them, the text converted so far (edition 0.0.1 keeps
        // its temporary file, edition 2.2.2 removes it) and the records.
        line_number = error->line;
        print_error_line(error->error);
        if (!edition->fatal_removes_temp) o.text = text_so_far(source, out_fd);
        out_abandon(output_stream);
        finish_trace_point_file_at_stop();
        check(!trace_point_file_open(), "a stop closes the trace point file");
        o.records = contents_of(tp_fd);
    }
    std::fflush(stdout);
    o.console = contents_of(console_fd);
    o.line = line_number;
    close(out_fd);
    close(tp_fd);
    close(ref_fd);
    return o;
}

}  // namespace

namespace {

// The file a worker plans ahead (plan_ahead opens a source by name), in a
// folder of the process's own, removed at its exit.
std::string ahead_folder, ahead_path;
void remove_ahead_file() {
    unlink(ahead_path.c_str());
    rmdir(ahead_folder.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const char* tmp = std::getenv("TMPDIR");
    std::string folder = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/kolvi-fuzz-ahead-XXXXXX";
    if (mkdtemp(folder.data()) != nullptr) {
        ahead_folder = folder;
        ahead_path = folder + "/source.c";
        const int fd = open(ahead_path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        if (fd < 0) std::abort();
        close(fd);
        std::atexit(remove_ahead_file);
    }
    // The error lines go to standard output, an in-memory file here;
    // libFuzzer reports on stderr.
    console_fd = memfd_with({});
    if (dup2(console_fd, 1) < 0) std::abort();
    return 0;
}

namespace {

// A worker (-j) that plans the source from the run's first number, as it
// does once the counts of the sources before it are known, gives the run's
// text (written whole into a file without a name, or kept as edits, or the
// source itself) and counts what the run counts. So does a plan that first
// predicted its number (numbered from what the source carries, or from 1)
// and is renumbered from the run's first number (`renumbered`). Its scanner
// assumes that string literals are split at the start (edition 2.2.2).
void planned_from_the_first_number(std::string_view source, const Outcome& run, const kolvi::SourceWarnings& told,
                                   bool renumbered) {
    using namespace kolvi;
    if (ahead_path.empty()) return;
    const int active = next_number - 1, total = total_count - 1;
    const int fd = open(ahead_path.c_str(), O_WRONLY | O_TRUNC);
    if (fd < 0 || write(fd, source.data(), source.size()) != static_cast<ssize_t>(source.size())) std::abort();
    close(fd);
    PlannedAhead a;
    std::thread worker([&a, renumbered] {
        if (!renumbered) return plan_ahead(a, ahead_path, selection, false, 1);
        plan_ahead(a, ahead_path, selection, false);
        check(a.counted, "a plan that predicts its number counts the source");
        check(renumber_ahead(a, 1) || !edition->fatal_removes_temp, "and is renumbered from the run's");
    });
    worker.join();
    if (edition->fatal_removes_temp) {
        check(a.clean, "a plan from the run's first number can be taken");
        std::string text;
        if (!a.changes) text = source;
        else if (a.prewritten_fd >= 0) {
            // Open for writing only: read through the name the system shows.
            const int readable = open(("/proc/self/fd/" + std::to_string(a.prewritten_fd)).c_str(), O_RDONLY);
            if (readable < 0) std::abort();
            text = contents_of(readable);
            close(readable);
        }
        else {
            long long at = 0;
            for (const Edit& e : a.edits) {
                text.append(source.substr(static_cast<std::size_t>(at), static_cast<std::size_t>(e.from - at)));
                text.append(a.edit_text, e.text_at, e.text_size);
                at = e.to;
            }
            text.append(source.substr(static_cast<std::size_t>(at)));
        }
        check(text == run.text, "a plan from the run's first number gives the run's text");
        check(a.out_size == static_cast<long long>(run.text.size()), "and its length");
        check(a.active == active && a.total == total, "and counts what the run counts");
        // The warnings the run's thread tells for it: the run's own.
        bool same = told.size() == a.warnings.size();
        for (std::size_t i = 0; same && i < told.size(); ++i)
            same = told[i].line == a.warnings[i].line && told[i].note == a.warnings[i].note &&
                   told[i].text == a.warnings[i].text;
        check(same, "and keeps the run's warnings");
        std::size_t records = 0;
        for (char c : run.records) records += c == '\n';
        check(a.records.size() == records, "and keeps every record");
        for (std::size_t i = 0; i < a.records.size(); ++i)
            check(a.records[i].number == static_cast<int>(i) + 1, "numbered as the run numbers them");
    }
    let_ahead_go(a);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kolvi;
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    auto byte = [&rest]() -> int {
        if (rest.empty()) return 0;
        int b = static_cast<unsigned char>(rest[0]);
        rest.remove_prefix(1);
        return b;
    };
    const int flags = byte();
    const int min_byte = static_cast<std::int8_t>(byte());
    const int max_byte = static_cast<std::int8_t>(byte());
    const int leg_byte = static_cast<std::int8_t>(byte());
    static std::string categs, legcat;
    categs = take_line(rest, 64);
    legcat = take_line(rest, 32);
    if (legcat.empty()) legcat = "nil";
    const std::string_view source = rest;

    edition = (flags & 1) ? &edition_001 : &edition_222;
    static constexpr std::size_t read_sizes[8] = {stream_buffer_size, 1, 2, 3, 7, 16, 61, 255};
    in_read_size = read_sizes[(flags >> 5) & 7];
    selection = Selection{};
    selection.presnum = edition->has_presnum && (flags & 2);
    selection.minlvl = (flags & 16) ? (min_byte < 0 ? INT_MIN : min_byte) : min_byte;
    selection.maxlvl = (flags & 16) ? (max_byte < 0 ? max_byte : INT_MAX) : max_byte;
    selection.leglvl = leg_byte;
    selection.categs = categs.c_str();
    selection.legcat = legcat.c_str();
    const bool compare = flags & 8;
    const int start_raw = edition->has_raw_quotes && (flags & 4) ? 1 : 0;

    const Outcome plain = convert_once(source, compare, start_raw, 0);
    const Outcome first = convert_once(source, compare, start_raw, 1);
    if (!(first == plain)) {
        for (const Outcome* o : {&plain, &first})
            std::fprintf(stderr, "%s: completed %d, line %d, %zu bytes, error %s\n",
                         o == &plain ? "token by token" : "fast way", o->completed, o->line, o->text.size(),
                         o->console.c_str());
        std::fprintf(stderr, "same text %d, same records %d\n", first.text == plain.text,
                     first.records == plain.records);
        check(false, "the fast way gives what token by token gives");
    }
    if (!first.completed) return 0;
    if (total_count == 1 && source.find("TRACE_RESET") == std::string_view::npos)
        check(first.text == source, "a source without trace points comes back byte for byte");
    if (start_raw == 1) {
        const SourceWarnings told = take_source_warnings();  // the run's conversion's
        planned_from_the_first_number(source, first, told, false);
        planned_from_the_first_number(source, first, told, true);
    }

    // Converting the output again changes nothing. Left out: TRACE_RESET,
    // which becomes an ordinary token, after which string literals are
    // split; and legacy trace points under -pn, whose inactive form has the
    // blanks that -pn drops from an inactive head on the next run, or a
    // legacy level or category that the next run does not read back as one
    // token (a negative level, whose minus sign is a token of its own).
    if (source.find("TRACE_RESET") != std::string_view::npos) return 0;
    if ((selection.presnum || selection.leglvl < 0 || !one_plain_token(selection.legcat)) &&
        source.find("TRACE_POINT") != std::string_view::npos)
        return 0;
    // And // comments: one inside a head is written ahead of the rewritten
    // head, so on the next run it may pass the head before it, or join a
    // slash that stood there (a format string "/" becomes comment text, and
    // the numbering moves).
    if (first.text.find("//") != std::string::npos) return 0;
    const Outcome second = convert_once(first.text, compare, start_raw, 1);
    check(second.completed, "the output converts again");
    check(second.text == first.text, "a second conversion changes nothing");
    check(second.records == first.records, "a second conversion writes the same records");

    // A worker (-j) that plans the output ahead, on a thread of its own,
    // finds it clean, numbered from what its first active trace point
    // carries, with the records of the run's own conversion. Its scanner
    // assumes that string literals are split at the start (edition 2.2.2).
    if (start_raw != 1 || ahead_path.empty()) return 0;
    const int active = next_number - 1, total = total_count - 1;
    const int fd = open(ahead_path.c_str(), O_WRONLY | O_TRUNC);
    if (fd < 0 || write(fd, first.text.data(), first.text.size()) != static_cast<ssize_t>(first.text.size()))
        std::abort();
    close(fd);
    PlannedAhead a;
    std::thread worker([&a] { plan_ahead(a, ahead_path, selection, false); });
    worker.join();
    check(a.clean, "the output planned ahead on a worker is clean");
    check(a.first_number == (active > 0 ? 1 : -1), "a worker predicts the first number the output carries");
    check(a.active == active && a.total == total, "a worker counts what the run counts");
    std::size_t records = 0;
    for (char c : second.records) records += c == '\n';
    check(a.records.size() == records, "a worker keeps every record");
    let_ahead_go(a);
    return 0;
}

