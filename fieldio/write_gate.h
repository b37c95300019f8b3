// The gate every write to a file and every opening of an output passes through, so
// that a signal that ends a run of several threads can stop them all writing before
// it empties the unfinished outputs: a write that began before the emptying could
// otherwise land after it and leave a partial file.
#pragma once

namespace fieldio {

// Held by a thread while it opens an output or writes to a file. Once the gate is
// closed, a thread that comes to it waits there for good (the run is ending), so
// that nothing is written after close_write_gate returns. Passes may nest.
class write_pass {
 public:
  write_pass() noexcept;
  ~write_pass();
  write_pass(const write_pass&) = delete;
  write_pass& operator=(const write_pass&) = delete;
};

// Closes the gate for every thread but the calling one, and waits until no other
// thread is past it: at most a few seconds, since a write to a pipe with no reader
// may never end (a pipe keeps nothing to empty). The calling thread may be stopped
// inside a pass of its own, which no longer counts. Async-signal-safe: called by
// the handler of an ending signal, on whichever thread it runs, before it empties
// the outputs.
void close_write_gate() noexcept;

}  // namespace fieldio
