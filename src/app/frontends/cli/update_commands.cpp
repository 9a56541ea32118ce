/*
 * Updates one camera, or every camera with --all, and prints each update's progress and result as
 * text or as JSON lines. For a single update, UpdateChosen picks the camera, refusing when
 * --device names several or when the survey shows no clear choice, and then runs UpdateOne.
 * UpdateAll finds one capture node per physical camera and updates them one after another, or with
 * --jobs on worker threads. Those threads share the output through SharedLines, and on a terminal
 * through a LiveBoard redrawn in place. Every path ends in a status that, with --json, is first
 * settled by ReportedStatus and then printed in the last JSON object.
 */
#include "app/frontends/cli/update_commands.h"

#include "app/frontends/cli/run_status.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <streambuf>
#include <system_error>
#include <thread>
#include <utility>

#include "app/camera_choice.h"
#include "app/frontends/cli/run_status.h"
#include "app/frontends/cli/views.h"
#include "app/outcome.h"
#include "app/update_run.h"
#include "platform/termination_hold.h"

namespace torvane {

namespace {

// A missing version and one equal to kErasedVersion both print as null; any other version prints
// as a quoted hex string.
std::string JsonVersion(const std::optional<std::uint32_t>& value) {
  return value && *value != kErasedVersion ? JsonString(HexText(*value)) : "null";
}

// Takes the status from the caller rather than from the outcome, so the last result line can carry
// the status that ReportedStatus settled. A story with no decision prints "decision": null.
std::string JsonResult(const UpdateStory& story, int status) {
  return "{\"type\": \"result\", \"outcome\": " + JsonString(OutcomeName(story.outcome)) +
         ", \"exit-status\": " + std::to_string(status) +
         ", \"camera\": " + JsonStoryCamera(story.camera) +
         ", \"version-before\": " + JsonVersion(story.versionBefore) +
         ", \"version-after\": " + JsonVersion(story.versionAfter) +
         ", \"carried-code-version\": " + JsonString(HexText(kCarriedCodeVersion)) +
         ", \"decision\": " +
         (story.decision ? JsonString(UpdateReasonText(story.decision->reason)) : "null") +
         ", \"state\": " + JsonString(CameraStateText(story.state)) + "}\n";
}

// One writer for the output of several updates that run at once: every
// line reaches it whole. Held, the lines wait for Release (while live lines
// are drawn on the terminal).
class SharedLines {
 public:
  // With hold set, the lines are kept back until Release; otherwise each line is written at once.
  explicit SharedLines(std::ostream& out, bool hold = false) : out_(out), hold_(hold) {}
  // The mutex keeps lines from several threads whole and in the order they arrive. The flush after
  // each line sends it out before the next update writes.
  void Write(const std::string& line) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (hold_) {
      held_ += line;
      return;
    }
    out_ << line;
    out_.flush();
  }
  // Writes the held text in the order it came and turns holding off, so later lines go straight
  // out. UpdateAll calls it once all workers have joined, so the error lines land below the live
  // board instead of inside it.
  void Release() {
    const std::lock_guard<std::mutex> lock(mutex_);
    out_ << held_;
    out_.flush();
    held_.clear();
    hold_ = false;
  }

 private:
  std::mutex mutex_;
  std::ostream& out_;
  bool hold_;
  std::string held_;
};

// One update's output: collected line by line and handed to the shared
// writer with the camera's prefix.
class PrefixedLines final : public std::streambuf {
 public:
  PrefixedLines(SharedLines& lines, std::string prefix)
      : lines_(lines), prefix_(std::move(prefix)) {}
  // Sends out an unfinished last line with a newline added, so output that did not end in one is
  // not lost when the job's stream goes away.
  ~PrefixedLines() override {
    if (!pending_.empty()) Emit('\n');
  }
  PrefixedLines(const PrefixedLines&) = delete;
  PrefixedLines& operator=(const PrefixedLines&) = delete;

 protected:
  // No put area is ever set, so every character comes through here. A newline completes a line;
  // eof is answered with a non-eof value, which reports success without writing.
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char ch = traits_type::to_char_type(c);
    if (ch == '\n') {
      Emit(ch);
    } else {
      pending_ += ch;
    }
    return c;
  }
  // Sends each character through overflow, so a newline inside a bulk write still ends a line.
  // Always reports the whole count as written.
  std::streamsize xsputn(const char* text, std::streamsize count) override {
    for (std::streamsize i = 0; i < count; ++i) overflow(traits_type::to_int_type(text[i]));
    return count;
  }

 private:
  // With prefix "[2] " and pending text "writing", the shared writer gets "[2] writing\n".
  void Emit(char end) {
    lines_.Write(prefix_ + pending_ + end);
    pending_.clear();
  }

  SharedLines& lines_;
  std::string prefix_;
  std::string pending_;
};

// Passes progress on only at each step of 10% (and at its ends), so that
// several cameras' lines stay few enough to read.
class SteppedProgress final : public UpdateView, public ProgressListener {
 public:
  // Filters only progress; status, button and close calls pass straight through to the wrapped
  // view.
  SteppedProgress(UpdateView& view, ProgressListener& listener)
      : view_(view), listener_(listener) {}
  void ShowStatus(const std::string& text) override { view_.ShowStatus(text); }
  void RepaintNow() override { view_.RepaintNow(); }
  // A new range resets the step, so the first position in that range always passes.
  void SetProgressRange(int minimum, int maximum) override {
    view_.SetProgressRange(minimum, maximum);
    step_ = -1;
  }
  void SetProgress(int position) override {
    if (Passes(position)) view_.SetProgress(position);
  }
  void EnableButton(bool enabled) override { view_.EnableButton(enabled); }
  void SetButtonCaption(const std::string& caption) override { view_.SetButtonCaption(caption); }
  void Close() override { view_.Close(); }
  // PROGRESS_END is dropped. The percent is mapped to a view position before the step test, which
  // shares step_ with SetProgress.
  void OnProgress(std::uint8_t stage, std::uint8_t percent) override {
    if (stage == PROGRESS_END) return;
    if (Passes(DownloadPosition(percent))) listener_.OnProgress(stage, percent);
  }

 private:
  // The step is position / 10, counted as 10 at or above 100. A position passes when its step
  // differs from the last one, and 0 always passes. Traced: 0 passes, 5 fails, 10 passes, 19
  // fails, 100 passes and 105 fails.
  bool Passes(int position) {
    const int step = position >= 100 ? 10 : position / 10;
    if (step == step_ && position != 0) return false;
    step_ = step;
    return true;
  }
  UpdateView& view_;
  ProgressListener& listener_;
  int step_ = -1;
};

// On a terminal, one line per camera of update --all --jobs, each redrawn
// in place as its camera's update moves.
class LiveBoard {
 public:
  // texts_ starts with one empty text for each head, so rows and heads line up by index.
  LiveBoard(std::ostream& out, std::vector<std::string> heads)
      : out_(out), heads_(std::move(heads)), texts_(heads_.size()) {}
  // The row must be below the number of heads, since it indexes texts_ unchecked. An unchanged
  // text skips the redraw, so repeated ticks at the same percent cost nothing.
  void Set(std::size_t row, std::string text) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (texts_[row] == text) return;
    texts_[row] = std::move(text);
    Draw();
  }
  // Draws the empty board before any update starts, so the cursor-up of later draws has those
  // lines to move back over.
  void Start() {
    const std::lock_guard<std::mutex> lock(mutex_);
    Draw();
  }

 private:
  // Always runs under the callers' lock. After the first draw, ESC [ n A moves the cursor up over
  // the n board lines; each line is then cleared with \r ESC [2K and rewritten.
  void Draw() {
    if (drawn_) out_ << "\x1b[" << heads_.size() << 'A';
    for (std::size_t i = 0; i < heads_.size(); ++i) {
      out_ << "\r\x1b[2K" << heads_[i] << texts_[i] << '\n';
    }
    out_.flush();
    drawn_ = true;
  }
  std::mutex mutex_;
  std::ostream& out_;
  std::vector<std::string> heads_;
  std::vector<std::string> texts_;
  bool drawn_ = false;
};

// One camera's row on the board: its last status and where its progress
// stands.
class LiveRow final : public UpdateView, public ProgressListener {
 public:
  // Keeps only a status and a percent; the range, button and close calls do nothing here.
  LiveRow(LiveBoard& board, std::size_t row) : board_(board), row_(row) {}
  void ShowStatus(const std::string& text) override {
    status_ = StatusLine(text);
    Update();
  }
  void RepaintNow() override {}
  void SetProgressRange(int, int) override {}
  // Takes the view position as the percent as it stands, while OnProgress maps the download
  // percent first; both feed the same percent_.
  void SetProgress(int position) override {
    percent_ = position;
    Update();
  }
  void EnableButton(bool) override {}
  void SetButtonCaption(const std::string&) override {}
  void Close() override {}
  void OnProgress(std::uint8_t stage, std::uint8_t percent) override {
    if (stage == PROGRESS_END) return;
    percent_ = DownloadPosition(percent);
    Update();
  }

 private:
  // A status of "writing" at 40 shows as "writing  40%" after the row's head.
  void Update() {
    board_.Set(row_, status_ + "  " + std::to_string(percent_) + "%");
  }
  LiveBoard& board_;
  std::size_t row_;
  std::string status_;
  int percent_ = 0;
};

// The reason line of a story that did not complete, and the history's
// complaint, on standard error.
void TellProblems(const RunResult& result, std::ostream& err) {
  const UpdateStory& story = result.story;
  // Only a story that did not complete gets a reason line; a history problem is reported whatever
  // the outcome.
  if (story.outcome != UpdateOutcome::Completed) {
    err << "torvane-cli: reason: " << ReasonAndNextStep(story, Wording::CommandLine) << "\n";
  }
  if (!result.historyProblem.empty()) err << "torvane-cli: history: " << result.historyProblem << "\n";
  err.flush();
}

// The camera as the --all summary and the choice name it.
std::string ShortName(const StoryCamera& camera) {
  // Falls back to the device when the name is empty. The serial is added only when known: name
  // "Cam" with serial "A1" gives "Cam  serial A1".
  std::string text = camera.name.empty() ? camera.device : camera.name;
  if (!camera.serial.empty()) text += "  serial " + camera.serial;
  return text;
}

// The settings of one rendered update; UpdateOne copies run, so the same OneUpdate can be passed
// as const.
struct OneUpdate {
  UpdateRun run;
  bool json = false;
  bool terminal = false;
  bool parallel = false;  // lines of several updates at once
  bool stepped = false;   // progress in steps of 10%
};

// One camera's update, rendered; the story for the caller.
RunResult UpdateOne(AppSession& session, const OneUpdate& one, HistoryLog& history,
                    std::ostream& out, std::ostream& err, UpdateView* liveView = nullptr,
                    ProgressListener* liveListener = nullptr) {
  // Both views are always built and one is chosen. textView is ended before the write and after
  // the run even when another view is in use.
  CliView textView(out, one.terminal);
  JsonLinesView jsonView(out);
  // With updates in parallel, the JSON view is given the camera's number, but only when that
  // number is nonzero.
  if (one.parallel && one.run.number) jsonView.SetCamera(one.run.number);
  UpdateView* view = one.json ? static_cast<UpdateView*>(&jsonView) : &textView;
  ProgressListener* listener =
      one.json ? static_cast<ProgressListener*>(&jsonView) : &textView;
  SteppedProgress stepped(*view, *listener);
  // Stepping applies only to text output; JSON gets every progress report.
  if (one.stepped && !one.json) {
    view = &stepped;
    listener = &stepped;
  }
  // A live row replaces both the view and the listener, so the text and JSON views get no progress
  // at all on the board.
  if (liveView) {
    view = liveView;
    listener = liveListener;
  }
  UpdateRun run = one.run;
  // The bar is ended and out flushed before the notice goes to err, so the notice does not break
  // into a half-drawn bar line. Its captures by reference are valid only while RunUpdateStory
  // runs.
  run.beforeWrite = [&](const UpdateStory& story) {
    textView.EndBar();
    out.flush();
    if (story.camera) {
      err << "torvane-cli: writing " << IdentityLine(*story.camera) << ": "
          << VersionsText(story.versionBefore) << "\n";
    }
    err.flush();
  };
  RunResult result = RunUpdateStory(session, run, *view, listener, &history);
  // Ends a bar that may still be drawn after the run, before the reason lines go to err.
  textView.EndBar();
  TellProblems(result, err);
  return result;
}

// Without --device or --all, a camera is updated only where the choice is
// clear; a --device that names several cameras is never written.
int UpdateChosen(AppSession& session, const FrontEndOptions& options,
                 const CameraSelection& selection, HistoryLog& history, UpdateRun run,
                 std::ostream& out, std::ostream& err, bool outIsTerminal) {
  // Without JSON, only a request to end can change the status. With JSON, ReportedStatus also
  // fails the run over output that could not be written or session files, and the printed result
  // carries that status.
  const auto finish = [&](const UpdateStory& story, int status) {
    if (!options.json) return EndedByRequest(status);
    const int final = ReportedStatus(session, status, out, err);
    out << JsonResult(story, final);
    out.flush();
    return final;
  };
  const std::vector<std::size_t> named = CamerasNamed(session.devices(), selection.device);
  // Several cameras behind one --device: they are surveyed only to be listed, nothing is written,
  // and the result has no camera because the story's camera stays unset.
  if (selection.device && named.size() > 1) {
    const auto survey = SurveyCameras(session.environment(), named, selection.filter,
                                      options.allowReinstall, session.trace());
    if (!options.json) {
      out << "--device " << options.device << " names " << named.size() << " cameras:\n";
      for (const CameraCandidate& c : survey) {
        out << "  " << c.number << ": " << IdentityLine(c.camera) << '\n';
      }
    }
    UpdateStory story;
    story.outcome = UpdateOutcome::NotChosen;
    story.cause = "--device " + options.device + " names " + std::to_string(named.size()) +
                  " cameras; nothing was written to any of them";
    story.next = NextStep::ChooseCamera;
    err << "torvane-cli: reason: " << ReasonAndNextStep(story, Wording::CommandLine) << "\n";
    return finish(story, kExitFailure);
  }
  // No --device and more than one camera: ChooseCamera decides from the survey whether a single
  // camera takes the update.
  if (!selection.device && named.size() > 1) {
    const auto survey = SurveyCameras(session.environment(), named, selection.filter,
                                      options.allowReinstall, session.trace());
    const CameraChoiceResult choice = ChooseCamera(survey);
    // A clear choice points the run at the chosen candidate's number and path, and the update then
    // goes on below as for a single camera.
    if (choice.kind == CameraChoiceResult::Kind::One) {
      for (const CameraCandidate& c : survey) {
        if (c.number == choice.number) {
          run.selection.device = DeviceChoice{c.number, c.summary.path};
          if (!options.json) out << "camera " << c.number << ": " << IdentityLine(c.camera) << '\n';
        }
      }
      run.number = choice.number;
    } else if (!survey.empty()) {
      // Several take it, or none does: each says so, and nothing is written.
      const bool several = choice.kind == CameraChoiceResult::Kind::Several;
      // unread records whether any shown camera could not be read; last keeps the last story
      // shown, for the case where no camera takes the update.
      bool unread = false;
      UpdateStory last;
      for (std::size_t i = 0; i < survey.size(); ++i) {
        const CameraCandidate& c = survey[i];
        const bool qualifies =
            std::find(choice.qualifying.begin(), choice.qualifying.end(), i) != choice.qualifying.end();
        // Beside several that take it, an unreadable camera is said too:
        // it is why the choice is not clear.
        if (several && !qualifies && c.unreadable.empty()) continue;
        // Only a qualifier among several is marked as such in its story.
        const UpdateStory story = CandidateStory(c, several && qualifies);
        unread = unread || !c.unreadable.empty();
        if (options.json) {
          // Each candidate's JSON line carries the status of its own outcome; the run's status
          // comes in the final line.
          out << JsonResult(story, ExitStatusFor(story.outcome));
        } else {
          out << "camera " << c.number << ": " << IdentityLine(c.camera) << ": "
              << (c.decision ? UpdateReasonText(c.decision->reason) : "unreadable") << " ("
              << VersionsText(c.version) << ")\n";
        }
        // Qualifiers among several get no reason of their own; the summary reason below covers
        // them.
        if (!several || !qualifies) {
          err << "torvane-cli: reason: camera " << c.number << ": "
              << ReasonAndNextStep(story, Wording::CommandLine) << "\n";
        }
        last = story;
      }
      UpdateStory story;
      // kExitFinished stands when no camera takes the update and every camera was read.
      int status = kExitFinished;
      if (several) {
        story.outcome = UpdateOutcome::NotChosen;
        std::ostringstream cause;
        // With one qualifier on camera 3 and 2 unread cameras, the cause reads "camera 3 takes the
        // update, but 2 other cameras could not be read and may take it too; nothing was written
        // to any of them".
        if (choice.qualifying.size() == 1) {
          cause << "camera " << survey[choice.qualifying.front()].number
                << " takes the update, but " << choice.unread
                << (choice.unread == 1 ? " other camera" : " other cameras")
                << " could not be read and may take it too";
        } else {
          cause << choice.qualifying.size() << " cameras take the update";
        }
        cause << "; nothing was written to any of them";
        story.cause = cause.str();
        story.next = NextStep::ChooseCamera;
        err << "torvane-cli: reason: " << ReasonAndNextStep(story, Wording::CommandLine) << "\n";
        status = kExitFailure;
      } else {
        // None takes it: the last candidate's story is reused without its camera, and the run
        // fails only if some camera could not be read.
        story = last;
        story.camera.reset();
        if (unread) status = kExitFailure;
      }
      return finish(story, status);
    }
  } else if (named.size() == 1) {
    run.number = named.front();
  }
  // Reached with a clear choice, with a single named camera, with an empty survey, or with no
  // named camera; UpdateOne then works from run.selection.
  OneUpdate one;
  one.run = run;
  one.json = options.json;
  one.terminal = outIsTerminal;
  const RunResult result = UpdateOne(session, one, history, out, err);
  return finish(result.story, ExitStatusFor(result.story.outcome));
}

// The status of --all: 1 when any camera failed (or was never begun), else
// 0 when any was written, else 2.
int AllStatus(const std::vector<std::optional<UpdateStory>>& stories) {
  // Every camera counts, and a camera never begun counts as failed. Statuses {0, 2} give 0, {2, 2}
  // give 2, and any empty story gives 1.
  bool failed = false, written = false;
  for (const auto& story : stories) {
    const int status = story ? ExitStatusFor(story->outcome) : kExitFailure;
    failed = failed || status == kExitFailure;
    written = written || status == kExitSuccess;
  }
  return failed ? kExitFailure : written ? kExitSuccess : kExitFinished;
}

void WriteAllSummary(const std::vector<std::size_t>& numbers,
                     const std::vector<std::size_t>& entries,
                     const std::vector<DeviceSummary>& list,
                     const std::vector<std::optional<UpdateStory>>& stories, bool json, int status,
                     std::ostream& out) {
  // std::map orders the outcome names alphabetically in both forms, and cameras never begun are
  // counted under "not-started".
  std::map<std::string, std::size_t> counts;
  for (const auto& story : stories) ++counts[story ? OutcomeName(story->outcome) : "not-started"];
  if (json) {
    out << "{\"type\": \"summary\", \"cameras\": " << numbers.size() << ", \"outcomes\": {";
    bool first = true;
    for (const auto& [name, count] : counts) {
      out << (first ? "" : ", ") << JsonString(name) << ": " << count;
      first = false;
    }
    out << "}, \"exit-status\": " << status << "}\n";
    out.flush();
    return;
  }
  out << "summary:";
  bool first = true;
  for (const auto& [name, count] : counts) {
    out << (first ? " " : ", ") << count << ' ' << name;
    first = false;
  }
  out << '\n';
  for (std::size_t k = 0; k < numbers.size(); ++k) {
    const std::size_t number = numbers[k];
    const auto& story = stories[k];
    // The camera's identity falls back to the list entry's name and serial when there is no story
    // or the story has no camera.
    StoryCamera camera;
    camera.name = list[entries[k]].name;
    camera.serial = list[entries[k]].details.serial;
    if (story && story->camera) camera = *story->camera;
    out << "  " << number << ": " << ShortName(camera) << "  ";
    if (story) {
      out << CodeVersionText(story->versionBefore) << " \u2192 "
          << CodeVersionText(story->versionAfter) << "  " << OutcomeName(story->outcome);
    } else {
      out << "not started";
    }
    out << '\n';
  }
  out.flush();
}

int UpdateAll(AppSession& session, const FrontEndOptions& options,
              const CameraSelection& selection, HistoryLog& history, const UpdateRun& base,
              std::ostream& out, std::ostream& err, bool outIsTerminal) {
  // Every camera the filter admits, one after the other, each on its own
  // and once, however many capture nodes it has. A camera another process
  // holds is attempted too, so that it counts as failed.
  std::vector<std::size_t> numbers;  // as list numbers the cameras
  std::vector<std::size_t> entries;  // the node each is updated through
  const auto list = ListDevices(session.devices(), session.trace());
  const auto groups = GroupByPhysicalDevice(list);
  for (std::size_t g = 0; g < groups.size(); ++g) {
    for (std::size_t i : groups[g].members) {
      const DeviceSummary& d = list[i];
      const bool busy = d.bindFailed && d.details.busy;
      // In each group, the first member that is busy, or bound with a known family whose chip the
      // filter admits, is taken. The break then keeps one node per camera, and the camera's number
      // is its group index plus 1.
      if (busy || (!d.bindFailed && d.family && FilterAdmits(selection.filter, d.chipId))) {
        numbers.push_back(g + 1);
        entries.push_back(i);
        break;
      }
    }
  }
  // No camera qualifies: the reason is explained, and with JSON an empty summary is printed before
  // the run returns.
  if (numbers.empty()) {
    UpdateStory story;
    story.outcome = UpdateOutcome::NoCamera;
    ExplainNoCamera(session.devices(), selection, session.trace(), &story);
    err << "torvane-cli: reason: " << ReasonAndNextStep(story, Wording::CommandLine) << "\n";
    if (options.json) {
      const int status = ReportedStatus(session, kExitFailure, out, err);
      out << "{\"type\": \"summary\", \"cameras\": 0, \"outcomes\": {}, \"exit-status\": "
          << status << "}\n";
    }
    return kExitFailure;
  }
  // A story stays empty until its camera's update returns; slots still empty at the end are the
  // cameras never begun.
  std::vector<std::optional<UpdateStory>> stories(numbers.size());
  // Each update starts from base with its own device, path and number; alone is set only when
  // updates run one at a time, and progress is always stepped.
  const auto runFor = [&](std::size_t k, bool parallel) {
    OneUpdate one;
    one.run = base;
    one.run.selection.device = DeviceChoice{numbers[k], list[entries[k]].path};
    one.run.number = numbers[k];
    one.run.alone = !parallel;
    one.json = options.json;
    one.parallel = parallel;
    one.stepped = true;
    return one;
  };
  if (options.jobs <= 1) {
    for (std::size_t k = 0; k < numbers.size(); ++k) {
      // Asked to end during the last camera's write: the others are left as
      // they are.
      if (TerminationHold::Requested()) break;
      if (!options.json) out << "camera " << numbers[k] << ": " << list[entries[k]].name << '\n';
      OneUpdate one = runFor(k, false);
      // Only sequential updates may draw a bar; parallel ones keep terminal false.
      one.terminal = outIsTerminal;
      stories[k] = UpdateOne(session, one, history, out, err).story;
      if (options.json) out << JsonResult(*stories[k], ExitStatusFor(stories[k]->outcome));
    }
  } else {
    // Up to --jobs cameras at once, each through its own updater, channel
    // and camera; they share only the output (and the trace). On a terminal
    // each camera has a line of its own, redrawn in place; elsewhere their
    // lines come prefixed with the camera's number.
    const bool live = outIsTerminal && !options.json;
    std::unique_ptr<LiveBoard> board;
    if (live) {
      std::vector<std::string> heads;
      for (std::size_t k = 0; k < numbers.size(); ++k) {
        // Appended piece by piece: GCC 12's -Wrestrict misreads a chain of
        // + on a literal at -O3.
        std::string head = "[";
        head += std::to_string(numbers[k]);
        head += "] ";
        head += list[entries[k]].name;
        head += ": ";
        heads.push_back(std::move(head));
      }
      board = std::make_unique<LiveBoard>(out, std::move(heads));
      board->Start();
    }
    // Each worker takes the next index by atomic increment, so each camera is taken by one worker
    // only. A worker stops once the index passes the count.
    std::atomic<std::size_t> next{0};
    SharedLines lines(out);
    // Error lines are held while the board is live, so that they do not push its rows out of
    // place.
    SharedLines errLines(err, live);
    const auto work = [&] {
      for (std::size_t k = next++; k < numbers.size(); k = next++) {
        // Asked to end during a write: cameras not yet begun are left alone.
        if (TerminationHold::Requested()) return;
        const std::size_t number = numbers[k];
        std::string prefix = "[";
        prefix += std::to_string(number);
        prefix += "] ";
        // JSON lines carry no prefix, so each stays a JSON object; error lines are always
        // prefixed.
        PrefixedLines buffer(lines, options.json ? std::string() : prefix);
        // Both streams and their buffers end with each iteration, so a camera's unfinished line
        // goes out before the next camera starts.
        std::ostream jobOut(&buffer);
        PrefixedLines errBuffer(errLines, prefix);
        std::ostream jobErr(&errBuffer);
        const OneUpdate one = runFor(k, true);
        if (board) {
          LiveRow row(*board, k);
          stories[k] = UpdateOne(session, one, history, jobOut, jobErr, &row, &row).story;
        } else {
          if (!options.json) jobOut << "camera " << number << ": " << list[entries[k]].name << '\n';
          stories[k] = UpdateOne(session, one, history, jobOut, jobErr).story;
        }
        // Goes through jobOut so the result reaches the shared writer as one whole line.
        if (options.json) jobOut << JsonResult(*stories[k], ExitStatusFor(stories[k]->outcome));
      }
    };
    std::vector<std::thread> threads;
    // Never more threads than cameras: --jobs 4 with 2 cameras starts 2.
    const std::size_t count = std::min<std::size_t>(options.jobs, numbers.size());
    threads.reserve(count);
    for (std::size_t t = 0; t < count; ++t) {
      // A system that gives no more threads gets fewer updates at once.
      try {
        threads.emplace_back(work);
      } catch (const std::system_error&) {
        break;
      }
    }
    // When no thread could be started, this thread does the work itself, so every camera is still
    // attempted, one at a time.
    if (threads.empty()) work();
    // Each worker writes only its own slots of stories, and the stories are read only after every
    // thread has joined.
    for (std::thread& thread : threads) thread.join();
    errLines.Release();
  }
  std::size_t started = 0;
  for (const auto& story : stories) started += story ? 1 : 0;
  int status = AllStatus(stories);
  if (TerminationHold::Requested() && started < numbers.size()) {
    err << "torvane-cli: stopped on request: " << numbers.size() - started << " of "
        << numbers.size() << " cameras were not started and are as they were\n";
  }
  // With JSON, output failures and the session's files also count toward the status; either way a
  // request to end sets it.
  status = options.json ? ReportedStatus(session, status, out, err) : EndedByRequest(status);
  WriteAllSummary(numbers, entries, list, stories, options.json, status, out);
  return status;
}

}  // namespace

// A camera number of 0 is shown as 1. Missing chip id, family and flash code print as null.
std::string JsonStoryCamera(const std::optional<StoryCamera>& camera) {
  if (!camera) return "null";
  const StoryCamera& c = *camera;
  return "{\"number\": " + std::to_string(c.number ? c.number : 1) +
         ", \"device\": " + JsonString(c.device) + ", \"name\": " + JsonString(c.name) +
         ", \"chip-id\": " + (c.chipId ? JsonString(HexText(*c.chipId)) : "null") +
         ", \"family\": " + (c.family ? JsonString(FamilyName(*c.family)) : "null") +
         ", \"flash-code\": " + (c.flashCode ? JsonString(HexText(*c.flashCode)) : "null") +
         ", \"usb-id\": " + JsonStringOrNull(c.usbId) + ", \"serial\": " +
         JsonStringOrNull(c.serial) + ", \"bus-path\": " + JsonStringOrNull(c.busPath) + "}";
}

// Builds the run shared by every update from the options and the backup file with its SHA-256.
// --all goes to UpdateAll, and anything else to UpdateChosen.
int RunUpdates(AppSession& session, const FrontEndOptions& options,
               const CameraSelection& selection, HistoryLog& history,
               const std::string& backupFile, const std::string& backupSha256,
               std::ostream& out, std::ostream& err, bool outIsTerminal) {
  UpdateRun run;
  run.selection = selection;
  run.allowReinstall = options.allowReinstall;
  run.backupFile = backupFile;
  run.backupSha256 = backupSha256;
  if (options.all) return UpdateAll(session, options, selection, history, run, out, err, outIsTerminal);
  return UpdateChosen(session, options, selection, history, run, out, err, outIsTerminal);
}

}  // namespace torvane
