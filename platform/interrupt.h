// The process around a run: standard streams that are always there, and
// interruptions that leave nothing half done behind.
//
// An interruption is SIGINT, SIGTERM, SIGHUP or SIGQUIT (on Windows the
// console's Ctrl-C, Ctrl-Break and close events). It removes the files the
// run created and has not yet put in place, has the trace point file cut
// back to its last whole record (through its hook), and ends the process by that same signal (on
// Windows with status 130, 131 or 129). The handler does only what is safe
// in a signal handler: it reads what the functions below stored, and calls
// the hook registered for the file of records.
#pragma once

#include <string>

namespace kolvi {

// Opens the null device on descriptors 0, 1 and 2 where they are closed, so
// that no file of the run can become standard output (where the null device
// cannot be opened, a pipe; where nothing can be opened, the process ends
// at once with exit_status_unprepared). Then: a reader of standard output
// that goes away costs only the messages (SIGPIPE is ignored), and a
// file-size limit makes writes fail instead of killing the process (SIGXFSZ
// is ignored). On Windows, standard output and error are put in binary
// mode. Call first, before anything is opened.
void prepare_process();
constexpr int exit_status_unprepared = 2;
// The null device's name (a test seam: a name that cannot be opened).
extern const char* null_device;

// Installs the handlers. A signal that the process was started with
// ignored stays ignored (a run in the background of a shell, or under
// nohup).
void catch_interrupts();

// The files an interruption removes, one per slot; an empty path clears
// the slot.
enum InterruptSlot { interrupt_save_copy, interrupt_temp_file, interrupt_slots };
void remove_on_interrupt(InterruptSlot slot, const std::string& path);
// Instead of removing it: gives the file at `path` the permission bits
// `mode` (0: leaves them) and renames it to `to`.
void rename_on_interrupt(InterruptSlot slot, const std::string& path, const std::string& to, unsigned mode);

// Call before creating the file that `slot` will name: an interruption
// that comes while the file is being created (the system delivers signals
// as the call returns) waits until remove_on_interrupt says whether the
// file was made, and is then carried out there.
void creating_file(InterruptSlot slot);

// The child process the run waits for (the copy command), which an
// interruption ends first, so that it cannot write once the run's files
// are gone. Call starting_child() before starting it and child_running()
// with its id (0 when it did not start), then child_running(0) once it has
// ended.
void starting_child();
void child_running(long id);

// Threads started between hold_interrupts() and release_interrupts() (the
// workers that plan sources ahead) start with the interruptions blocked and
// never receive one: it comes to the run's thread, which the handler
// interrupts. Nothing on Windows, where the handler has a thread of its own.
void hold_interrupts();
void release_interrupts();

// The processors this process may run on (at least 1), and the descriptors
// it may have open at once.
int usable_processors();
long open_files_allowed();

// What else an interruption does before the process ends, after the
// slots: `hook` (nullptr: nothing), which must be safe in a signal handler;
// on Windows it runs on the handler's thread while the run's thread stands
// still. The one call upward out of this layer.
void at_interrupt(void (*hook)());

}  // namespace kolvi
