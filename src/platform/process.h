// Child processes: started by path with an argument list (never through a shell), their standard
// streams wired to the parent's, /dev/null, pipes or files; waited for, killed, or run to completion.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/fs.h"

namespace ovl::platform {

// Where one standard stream of a child goes.
struct Stdio {
  enum class Kind { kInherit, kNull, kPipe, kFile };
  Kind How = Kind::kNull;
  const File* Target = nullptr;  // kFile: an open file the child writes to (or reads from); not owned

  static Stdio Inherit() { return {Kind::kInherit, nullptr}; }
  static Stdio Null() { return {Kind::kNull, nullptr}; }
  // The parent's end is taken with Process::TakeStdout / TakeStderr (standard input: TakeStdin).
  static Stdio Pipe() { return {Kind::kPipe, nullptr}; }
  static Stdio ToFile(const File& f) { return {Kind::kFile, &f}; }
};

struct SpawnOptions {
  // A path, or a bare name looked up on PATH.
  std::filesystem::path Program{};
  // The arguments after the program name.
  std::vector<std::string> Args{};
  // Empty: the parent's working directory.
  std::filesystem::path Dir{};
  Stdio Stdin = Stdio::Null();
  Stdio Stdout = Stdio::Null();
  Stdio Stderr = Stdio::Null();
  // The child leads a process group of its own, so that signals to the parent's group (a terminal's
  // Ctrl+C, the end of a session) do not reach it.
  bool NewProcessGroup = false;
  // "NAME=value" entries the child gets on top of this process's environment (replacing the same
  // names); a bare "NAME" removes that variable.
  std::vector<std::string> Env{};
};

// How a child ended.
struct ExitStatus {
  int Code = -1;   // the exit code; -1 when a signal ended it
  int Signal = 0;  // the signal that ended it, else 0

  bool Success() const { return Signal == 0 && Code == 0; }
  // "exit status 3", "signal: killed": the wording of failed runs in messages.
  std::string String() const;
  // Null on success, else an ExitError.
  Error Err() const;
};

// A child that ended unsuccessfully; the message is ExitStatus::String.
class ExitError final : public ErrorBase {
 public:
  explicit ExitError(ExitStatus s) : Status(s) {}
  std::string Message() const override { return Status.String(); }
  ExitStatus Status;
};

// A started child. Wait and Kill may be called from different threads. A handle destroyed before its
// child was waited for kills and reaps the child, so no child outlives its handle unnoticed.
class Process {
 public:
  // Starts the child. A program that cannot be run fails with a PathError ("start <program>: ...",
  // unwrapping to ErrNotExist when it is missing); a missing working directory with one on "chdir".
  static Result<Process> Start(const SpawnOptions& opts);

  Process() = default;
  Process(Process&&) noexcept;
  Process& operator=(Process&&) noexcept;
  ~Process();

  int Pid() const;
  // Blocks until the child has ended; every later call returns the same status.
  Result<ExitStatus> Wait();
  // Ends the child at once (SIGKILL); its own children are not included. No error once it has ended.
  Result<void> Kill();
  // Ends the child's whole process group; meant for children started with NewProcessGroup.
  Result<void> KillGroup();

  // The parent's ends of the pipes asked for; closed handles when none was asked for or when taken.
  File TakeStdin();
  File TakeStdout();
  File TakeStderr();

 private:
  struct State;
  explicit Process(std::unique_ptr<State> s);
  std::unique_ptr<State> state_;
};

// Both ends of a new pipe (closed on exec): one writer end may be given to a child as its standard
// output and standard error at once, so that both arrive in the order written.
struct PipeEnds {
  File Read, Write;
};
Result<PipeEnds> MakePipe();

struct RunOptions {
  std::filesystem::path Program{};
  std::vector<std::string> Args{};
  std::filesystem::path Dir{};
  Clock::duration Limit = std::chrono::seconds(20);
};

struct RunOutput {
  std::string Output{};  // standard output and standard error together, in the order written
  ExitStatus Status{};
};

// Runs a short program to its end, collecting both output streams into one text. When ctx ends or the
// time limit passes, the child (with its process group) is killed and the context's error returned
// (ErrDeadlineExceeded for the limit). An unsuccessful exit is not an error here: see Status.
Result<RunOutput> RunCombined(const Context& ctx, const RunOptions& opts);

}  // namespace ovl::platform
