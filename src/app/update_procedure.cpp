#include "app/update_procedure.h"

#include <cstdio>


#include "app/torn_flash.h"
#include "channel/camera_discovery.h"
#include "flash/flash_identification.h"
#include "flash/flash_readback.h"

namespace torvane {

namespace {
constexpr std::uint32_t kPreviousCodeVersion = 0x128;
}  // namespace

UpdateDecision DecideUpdate(ChipFamily family, std::uint8_t flashByte0, std::uint32_t codeVersion,
                            bool allowReinstall) {
  const ChipFamilyTraits* traits = TraitsFor(family);
  if (!traits || !traits->updatable) return {false, UpdateReason::FamilyNotUpdated};
  // A flash that shows an unconfirmed update of ours (or none at all) takes
  // the update whatever its half-written version field reads.
  if (FlashAwaitsRepair(family, flashByte0)) return {true, UpdateReason::FlashMarkedForRepair};
  // 0x89 at flash byte 0 is a finished flash on every family (the decision
  // table's own row), besides each family's own valid marker.
  const bool confirmed =
      flashByte0 == traits->validMarker.front() || flashByte0 == MARK_VALID_AX[0];
  if (codeVersion == kPreviousCodeVersion) return {true, UpdateReason::UpdateAvailable};
  if (codeVersion == kCarriedCodeVersion) {
    if (!confirmed) return {true, UpdateReason::UpdateAvailable};
    return allowReinstall ? UpdateDecision{true, UpdateReason::Reinstall}
                          : UpdateDecision{false, UpdateReason::UpToDate};
  }
  if (codeVersion > kCarriedCodeVersion) return {false, UpdateReason::NewerInstalled};
  return {false, UpdateReason::OtherFirmware};
}

UpdateProcedure::UpdateProcedure(UpdateView& view, const UpdaterEnvironment& environment,
                                 FirmwareImage& image)
    : m_pFlashBuffer(new std::uint8_t[kFlashBufferSize]),
      view_(view),
      environment_(environment),
      image_(image) {}

void UpdateProcedure::OnInitDialog() {
  m_strStatus = texts::kWelcome;
  view_.ShowStatus(m_strStatus);
  m_bDone = 0;
}

void UpdateProcedure::ShowStatus(const std::string& text) {
  m_strStatus = text;
  view_.ShowStatus(m_strStatus);
}

void UpdateProcedure::Finish(UpdateOutcome outcome) {
  m_lastOutcome = outcome;
  story_.outcome = outcome;
  if (outcome == UpdateOutcome::Closed) return;
  story_.decision = readings_.decision;
  story_.versionBefore = readings_.version;
  if (story_.camera) story_.camera->flashCode = readings_.flashCode;
  if (outcome != UpdateOutcome::DownloadFailed && outcome != UpdateOutcome::Completed) {
    // Nothing was written: the flash holds what was read.
    story_.versionAfter = readings_.version;
  }
  ExplainStory(&story_);
}

void UpdateProcedure::ReadBackAfterFailure(CameraUpdater& updater, FlashKind kind) {
  story_.state = CameraState::Unknown;
  std::uint8_t byte0 = 0;
  if (updater.ReadFirstBlock(&byte0, 1, 0, kind) != 0) return;
  const ChipFamily family = updater.channel() ? updater.channel()->chipFamily : FamilyUnknown;
  story_.state = FlashAwaitsRepair(family, byte0) ? CameraState::MarkedForRepair
                                                  : CameraState::Untouched;
  std::uint32_t version = 0;
  if (updater.ReadFirmwareVersion(&version) == 0) story_.versionAfter = version;
}

// Byte 0 and the version read as up to date also while this program's own
// erase of sector 0 (a restore or reinstall over the carried image), or its
// program of the valid marker, was cut off by a power loss: the rest of the
// sector tells. A sector that reads as the carried image with bits still 1
// is written again; one that reads as it exactly, or as any other firmware,
// stays up to date.
UpdateProcedure::SectorCheck UpdateProcedure::CheckFirstSector(CameraUpdater& updater,
                                                               ChipFamily family) {
  const ChipFamilyTraits* traits = TraitsFor(family);
  if (!traits) return SectorCheck::Complete;
  const DefaultSettings defaults;
  const SettingsSource& settings = environment_.settings ? *environment_.settings : defaults;
  std::vector<std::uint8_t> sector(kFirstSectorSize);
  if (ReadFlashRange(updater.engine(), settings, sector.data(), sector.size(), 0,
                     kFirstSectorSize) != 1) {
    return SectorCheck::Unread;
  }
  // Byte 0 is left out: the decision has judged it, and an erase cut off
  // can turn an invalidated 0x00 there into any marker at all.
  const std::vector<std::uint8_t> expected = ConfirmedFirstSector(image_.bytes(), *traits);
  return CutOffFrom(std::span(sector).subspan(1), std::span(expected).subspan(1))
             ? SectorCheck::CutOff
             : SectorCheck::Complete;
}

void UpdateProcedure::OnBnClickedUpdate() {
  if (m_bDone) {
    view_.Close();
    Finish(UpdateOutcome::Closed);
    return;
  }

  ShowStatus(texts::kPrepare);
  view_.RepaintNow();

  // The new attempt's updater replaces the previous one.
  m_pUpdater = std::make_unique<CameraUpdater>(environment_);
  CameraUpdater& updater = *m_pUpdater;

  readings_ = Readings{};
  story_ = UpdateStory{};
  m_nLastResult = updater.Open(familyFilter_);
  if (m_nLastResult != 0) {
    ShowStatus(texts::kNoCamera);
    return Finish(UpdateOutcome::NoCamera);
  }
  story_.camera = StoryCameraFor(
      updater.bound(), updater.channel() ? std::optional(updater.channel()->chipFamily) : std::nullopt,
      cameraNumber_);
  ShowStatus(texts::kFound);
  view_.RepaintNow();

  FlashTypeCode code = 0;
  m_nLastResult = updater.DetectFlashType(&code);
  if (m_nLastResult != 0) {
    ShowStatus(texts::kFlashTypeFailed);
    return Finish(UpdateOutcome::FlashTypeFailed);
  }
  readings_.flashCode = code;
  if (story_.camera) story_.camera->flashCode = code;
  const FlashKind kind = FlashKindForCode(code).value_or(0);

  m_nLastResult = updater.ReadFirstBlock(m_pFlashBuffer.get(), kFlashBufferSize, 0, kind);
  if (m_nLastResult != 0) {
    ShowStatus(texts::kFirstBlockFailed);
    return Finish(UpdateOutcome::FirstBlockFailed);
  }
  const std::uint8_t flashByte0 = m_pFlashBuffer[0];
  readings_.flashByte0 = flashByte0;

  std::uint32_t version = 0;
  m_nLastResult = updater.ReadFirmwareVersion(&version);
  if (m_nLastResult != 0) {
    ShowStatus(texts::kVersionFailed);
    return Finish(UpdateOutcome::VersionFailed);
  }
  readings_.version = version;
  story_.versionBefore = version;
  const std::uint32_t codeVersion = version >> 8;

  view_.SetProgressRange(0, 100);
  view_.SetProgress(10);

  const ChipFamily family = updater.channel() ? updater.channel()->chipFamily : FamilyUnknown;
  UpdateDecision decision = DecideUpdate(family, flashByte0, codeVersion, allowReinstall_);
  if (decision.reason == UpdateReason::UpToDate) {
    const SectorCheck check = CheckFirstSector(updater, family);
    if (check == SectorCheck::Unread) {
      m_nLastResult = 1;
      ShowStatus(texts::kFirstBlockFailed);
      return Finish(UpdateOutcome::FirstBlockFailed);
    }
    if (check == SectorCheck::CutOff) decision = {true, UpdateReason::FlashMarkedForRepair};
  }
  readings_.decision = decision;
  story_.decision = decision;
  if (!decision.qualifies) {
    view_.SetProgress(0);
    ShowStatus(std::string(texts::kNotQualifiedPrefix) + NotQualifiedSuffix(codeVersion));
    m_bDone = 1;
    view_.SetButtonCaption(texts::kButtonDone);
    return Finish(UpdateOutcome::NotQualified);
  }
  // A repair writes whatever the version reads, so the byte that calls for
  // it must read the same twice.
  if (decision.reason == UpdateReason::FlashMarkedForRepair) {
    std::uint8_t again = 0;
    m_nLastResult = updater.ReadFirstBlock(&again, 1, 0, kind);
    if (m_nLastResult == 0 && again != flashByte0) m_nLastResult = 1;
    if (m_nLastResult != 0) {
      ShowStatus(texts::kFirstBlockFailed);
      return Finish(UpdateOutcome::FirstBlockFailed);
    }
  }

  if (ImageHeaderVersion(image_.bytes()) != kRequiredHeaderVersion) {
    ShowStatus(std::string(texts::kHeaderMismatchPrefix) + HeaderMismatchSuffix());
    view_.SetProgress(0);
    m_bDone = 1;
    view_.SetButtonCaption(texts::kButtonDone);
    return Finish(UpdateOutcome::HeaderMismatch);
  }

  // From the first word of the download to its outcome on screen, a request
  // to end waits: a camera left halfway needs a repair.
  if (beforeWrite_) beforeWrite_();
  const FlashWriteScope writing(writeGuard_);
  view_.EnableButton(false);
  ShowStatus(texts::kDownloading);
  view_.RepaintNow();
  view_.SetProgress(50);

  // The dialogs keep their fixed positions: a report only goes to a listener.
  ProgressReport report;
  report.listener = progressListener_;
  m_nLastResult = updater.Download(image_.data(), image_.size(), kind, nullptr, nullptr, &report);
  view_.EnableButton(true);
  story_.stage = report.stage;
  story_.percent = report.percent;

  if (m_nLastResult != 0) {
    // A download that never reached its first block wrote nothing.
    if (report.stage == 0) {
      story_.state = CameraState::Untouched;
    } else {
      ReadBackAfterFailure(updater, kind);
    }
    view_.SetProgress(0);
    ShowStatus(texts::kDownloadFailed);
    return Finish(UpdateOutcome::DownloadFailed);
  }
  // The download's verification proved the flash holds the image.
  story_.state = CameraState::Updated;
  story_.versionAfter = ImageVersion(image_.data(), image_.size(), family);
  view_.SetProgress(100);
  m_strStatus = texts::kCompleted;
  m_bDone = 1;
  view_.SetButtonCaption(texts::kButtonDone);
  view_.ShowStatus(m_strStatus);
  Finish(UpdateOutcome::Completed);
}

}  // namespace torvane
