#pragma once

// One writer at a time for each file of this process. Request handlers run at once on several
// threads, and a file that is read, changed and written back loses a change whenever two of them
// overlap; the writer of such a file holds its lock around the whole read-change-write.
//
//   const auto held = kelvo_support::writer_lock::hold(state_dir / "registry.json");
//   if (!held) return refusal(held.error().message());
//
// Locks name files by their absolute, lexically normal path, so two spellings of one path share a
// lock. They are not recursive: a writer never takes the lock of a file it already holds. Nothing
// that waits on anything else runs while a lock is held (no hub call, no co_await).
//
// A holder keeps its lock across a durable write, which a slow disk may take seconds over and a
// hung one never finishes; so a writer waits for the one at work for as long as its own caller
// waits for it (the request's or the step's bound, set where that work begins), and a wait that
// ends unheld is the caller's busy refusal: the file is fine, another writer was at work on it.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "support/file_lock.hpp"

namespace kelvo_support::writer_lock {

using Clock = std::chrono::steady_clock;

// The wait of a caller that sets no bound of its own: a step of the daemon, which a stop waits
// for that long, or a one-shot command.
inline constexpr std::chrono::seconds kStepBound{10};

// Whether a caller's waits give way to the daemon's stop (see cut_waits_at_stop).
enum class AtStop : std::uint8_t { Holds, GivesWay };

// The caller's deadline for every writer lock wait on this thread while it lives. One set inside
// another never reaches past the outer one, and gives way to the stop when either does.
class CallerBound {
 public:
  explicit CallerBound(Clock::time_point deadline, AtStop at_stop = AtStop::Holds);
  CallerBound(const CallerBound&) = delete;
  CallerBound& operator=(const CallerBound&) = delete;
  ~CallerBound();

 private:
  std::optional<Clock::time_point> was_;
  bool gave_way_ = false;
};

// A bound for this thread's writer lock waits that replaces the one in force while it lives, for
// work that must run however late its caller is (an undo of what the caller could not finish).
class OwnBound {
 public:
  explicit OwnBound(Clock::time_point deadline, AtStop at_stop = AtStop::Holds);
  OwnBound(const OwnBound&) = delete;
  OwnBound& operator=(const OwnBound&) = delete;
  ~OwnBound();

 private:
  std::optional<Clock::time_point> was_;
  bool gave_way_ = false;
};

// From `at` on, a wait under a bound that gives way to the stop ends unheld, those already
// waiting included, as if its deadline were `at`. A door request's writers may wait minutes
// behind a slow disk, and a stop must not wait behind them, nor behind their next writes, past
// its drain's budget; the daemon's own steps keep their bound, since the stop waits for them
// anyway. An earlier cut stands.
void cut_waits_at_stop(Clock::time_point at);

// When the work this thread does now was asked for, while it lives: a step handed to a pool
// counts its wait for a thread as part of its writers' wait. With no bound set, they wait
// kStepBound from then; what they tell of their wait counts from then too.
class StepBegun {
 public:
  explicit StepBegun(Clock::time_point asked);
  StepBegun(const StepBegun&) = delete;
  StepBegun& operator=(const StepBegun&) = delete;
  ~StepBegun();

 private:
  std::optional<Clock::time_point> was_;
};

// Until when a writer on this thread waits: the innermost bound's deadline, or kStepBound from
// when its step began (from now outside any) with none.
Clock::time_point caller_deadline();

// A lock taken in the order it was asked for. A writer with several changes in a row would
// otherwise take it back the moment it let go, and one waiting beside it would never get a turn
// while the other is at work; a waiter that gives up leaves the line without holding it up.
class TurnLock {
 public:
  TurnLock();
  TurnLock(const TurnLock&) = delete;
  TurnLock& operator=(const TurnLock&) = delete;
  ~TurnLock();

  // No wait without a deadline: there is no lock(). A lock that comes free only once the
  // deadline has passed is not taken, nor one asked for after it: a caller past its deadline has
  // been told busy already.
  bool try_lock_until(Clock::time_point deadline);
  void unlock();
  // The holder and the waiters still in line.
  std::uint64_t in_line() const;

 private:
  friend void cut_waits_at_stop(Clock::time_point at);
  void pass_given_up();
  // Wakes the waiters, so that they look at the stop's cut again.
  void wake();

  // Every lock of the process, for the stop's cut to wake.
  TurnLock* earlier_ = nullptr;
  TurnLock* later_ = nullptr;

  mutable std::mutex mutex_;
  std::condition_variable turn_;
  std::uint64_t next_ = 0;
  std::uint64_t serving_ = 0;
  bool held_ = false;
  std::set<std::uint64_t> given_up_;
};

// A wait that ended with the lock still another writer's.
struct Unheld {
  std::filesystem::path file;
  // How long the caller waited, from when its step began.
  std::chrono::milliseconds waited{};
  // "<file>: busy: another writer of this process was still at work on it after 9999 ms; it may
  // be tried again"
  std::string message() const;
  // For callers whose failures are error codes; its text names no file.
  std::error_code code() const;
};

// Whether `error` is an Unheld's code.
bool is_unheld(const std::error_code& error);

struct Entry;

// Released when destroyed.
class Held {
 public:
  Held() = default;
  Held(Held&& other) noexcept;
  Held& operator=(Held&& other) noexcept;
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held();

 private:
  friend std::expected<Held, Unheld> hold(const std::filesystem::path& file,
                                          Clock::time_point deadline);
  explicit Held(Entry* entry) : entry_(entry) {}
  void release() noexcept;

  Entry* entry_ = nullptr;
};

// Waits until no other writer of this process holds `file`, until `deadline` at most.
std::expected<Held, Unheld> hold(const std::filesystem::path& file, Clock::time_point deadline);
// Until the caller's deadline.
std::expected<Held, Unheld> hold(const std::filesystem::path& file);
std::expected<Held, Unheld> hold(const std::filesystem::path& file, std::chrono::milliseconds wait);

// Several files for one change, taken in one fixed order so that two writers of the same files
// cannot each wait for the other; a path named twice is taken once. The deadline is for all of
// them; when it passes none is held.
std::expected<std::vector<Held>, Unheld> hold_all(std::vector<std::filesystem::path> files,
                                                  Clock::time_point deadline);
std::expected<std::vector<Held>, Unheld> hold_all(std::vector<std::filesystem::path> files);
std::expected<std::vector<Held>, Unheld> hold_all(std::vector<std::filesystem::path> files,
                                                  std::chrono::milliseconds wait);

// The writer lock of one object that keeps its state in memory and on disk (a registry, a
// journal): held by each change across its writes, waited for until the caller's deadline.
class Gate {
 public:
  Gate() = default;
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  // Held until dropped; none when another writer kept it until the deadline.
  std::optional<std::unique_lock<TurnLock>> enter(Clock::time_point deadline);
  std::optional<std::unique_lock<TurnLock>> enter() { return enter(caller_deadline()); }

 private:
  TurnLock mutex_;
};

}  // namespace kelvo_support::writer_lock
