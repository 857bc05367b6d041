/*
 * Simulates a PTP still camera behind its bulk endpoints. HandleBulkOut reassembles command
 * containers from the host's writes and passes them to SimCameraResponder, which applies an armed
 * fault, answers and queues Reply entries; HandleBulkIn hands these out in the sizes USB packets
 * would give. Shots become objects that wait in a queue, show one at a time in the condition block
 * as the host polls it, and make way for the next when acknowledged. Setters and transfers share
 * one State under a single lock. Resets, cancels, unplugs and power cycles differ in how much of
 * that State they clear.
 */
#include "testing/simcam/sim_camera.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>

#include "base/byte_order.h"
#include "base/mutex.h"
#include "testing/simcam/sim_object.h"

namespace simcam {
namespace {

constexpr uint16_t kContainerCommand = 1;
constexpr uint16_t kContainerData = 2;
constexpr uint16_t kContainerResponse = 3;
// Length (4 bytes), type (2), code (2) and transaction id (4), at offsets 0, 4, 6 and 8.
constexpr size_t kHeaderBytes = 12;
// The longest command accepted is therefore 12 + 4 * 5 = 32 bytes.
constexpr size_t kMaxParams = 5;
constexpr uint32_t kFirstHandle = 0x00010001;
constexpr uint32_t kStorageId = 0x00010001;
constexpr uint32_t kVendorExtensionId = 0x0000004B;
// A camera buffers only so many unacknowledged shots; a continuous release
// stops adding when the buffer is full.
constexpr size_t kShotBufferObjects = 64;
// With the terminator this makes 255, the most the one-byte count can hold.
constexpr int kMaxPtpStringUnits = 254;

// Each byte becomes one code unit, so any byte string (zeros included)
// reaches a host that narrows code units to their low byte unchanged.
void PutPtpString(std::vector<uint8_t>* out, const std::string& text) {
  // An empty string is a lone zero count, without a terminator.
  if (text.empty()) {
    out->push_back(0);
    return;
  }
  size_t units = std::min<size_t>(text.size(), kMaxPtpStringUnits);
  // The count includes the terminator: "abc" goes out as 4, three units and a zero unit.
  out->push_back(static_cast<uint8_t>(units + 1));
  // The cast keeps a negative char from spreading its sign: byte 0xE9 becomes 0x00E9, not 0xFFE9.
  for (size_t i = 0; i < units; ++i) base::PutFixed16(out, static_cast<uint8_t>(text[i]));
  base::PutFixed16(out, 0);
}

void PutU16Array(std::vector<uint8_t>* out, const std::vector<uint16_t>& values) {
  base::PutFixed32(out, static_cast<uint32_t>(values.size()));
  for (uint16_t v : values) base::PutFixed16(out, v);
}

std::vector<uint8_t> ContainerHeader(uint32_t length, uint16_t type, uint16_t code,
                                     uint32_t transactionId) {
  std::vector<uint8_t> h;
  h.reserve(kHeaderBytes);
  base::PutFixed32(&h, length);
  base::PutFixed16(&h, type);
  base::PutFixed16(&h, code);
  base::PutFixed32(&h, transactionId);
  return h;
}

// Tells from the two recording format words whether a shot makes two objects. A 3 or 4 in either
// word is enough; otherwise one word must be 0 and the other 1 or 2. So (0, 2) and (2, 0) give a
// pair, while (0, 0) and (1, 2) do not.
bool IsRawPlusJpeg(uint32_t a, uint32_t b) {
  if (a == 3 || a == 4 || b == 3 || b == 4) return true;
  if (a == 0 && (b == 1 || b == 2)) return true;
  if (b == 0 && (a == 1 || a == 2)) return true;
  return false;
}

std::string PtpDate(uint32_t shotNumber) {
  // Time comes from the shot number, not from a clock, so runs repeat exactly: it starts at
  // 10:00:00 and adds a second per shot. Shot 75 gives T100115.
  uint32_t t = 10 * 3600 + shotNumber;
  char text[32];
  std::snprintf(text, sizeof text, "20261220T%02u%02u%02u", (t / 3600) % 24, (t / 60) % 60, t % 60);
  return text;
}

}  // namespace

// Gives one line per operation, such as "op 0x1007 params 0x10001,0x0 -> 0x2001". Missing
// parameters show as "-", and a response of 0, which Command logs when it queued no response,
// shows as "none".
std::string FormatLoggedOperation(const LoggedOperation& op) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "op 0x%04X params ", op.code);
  std::string line = buf;
  for (size_t i = 0; i < op.params.size(); ++i) {
    std::snprintf(buf, sizeof buf, "%s0x%X", i ? "," : "", op.params[i]);
    line += buf;
  }
  if (op.params.empty()) line += "-";
  if (op.response == 0) {
    line += " -> none";
  } else {
    std::snprintf(buf, sizeof buf, " -> 0x%04X", op.response);
    line += buf;
  }
  return line;
}

// One IN container: a prefix of literal bytes, then optionally an object.
struct Reply {
  // The 12-byte header, followed by the payload when the reply carries no object.
  std::vector<uint8_t> prefix;
  std::shared_ptr<const SimObject> object;
  // Bytes to send. A fault can set this below or above what prefix and object hold, so
  // HandleBulkIn goes by it and not by their sizes.
  uint64_t total = 0;
  // Bytes already sent or lost; the reply leaves the queue when this reaches total.
  uint64_t pos = 0;
};

using Clock = std::chrono::steady_clock;

// A shot's object that the camera does not show yet.
struct WaitingObject {
  std::shared_ptr<const SimObject> object;
  // Where the delay in PollOnTheClock starts. For a timed continuous shot this is its scheduled
  // time, not that of the poll that made it.
  Clock::time_point shotAt;
};

// Grouped by meaning rather than packed: there is one per simulated camera.
struct SimCamera::State {  // NOLINT(clang-analyzer-optin.performance.Padding)
  // Mutable so that const getters can take it.
  mutable base::Mutex lock;

  // The created-object flag and handle are not kept up to date in here; ConditionBlock fills them
  // in from visible.
  uint8_t condition[kConditionBlockBytes] GUARDED_BY(lock) = {};
  // Keyed by offset; holds forced values for the created-object flag and handle, which win over
  // the live ones.
  std::map<uint32_t, uint32_t> conditionOverrides GUARDED_BY(lock);
  std::string firmware GUARDED_BY(lock);
  uint32_t imageBytes GUARDED_BY(lock) = 0;

  bool plugged GUARDED_BY(lock) = true;
  // Goes up on each replug, which is how a SimBulkPipe made earlier finds out that it is stale.
  uint64_t generation GUARDED_BY(lock) = 1;
  bool sessionOpen GUARDED_BY(lock) = false;
  uint32_t sessionId GUARDED_BY(lock) = 0;
  bool vendorMode GUARDED_BY(lock) = false;

  // Bulk OUT reassembly.
  std::vector<uint8_t> outBuffer GUARDED_BY(lock);
  uint64_t outSkip GUARDED_BY(lock) = 0;  // bytes of an ignored container still to come

  // Bulk IN.
  std::deque<Reply> replies GUARDED_BY(lock);
  // The last reply filled the host's buffer with whole packets, so the next IN transfer is the
  // empty one that ends it.
  bool zlpPending GUARDED_BY(lock) = false;
  // Stays set, failing IN transfers, until a clear, cancel, reset or switch-off path removes it.
  bool inStalled GUARDED_BY(lock) = false;
  // Fails a single IN transfer and then clears itself.
  bool failNextIn GUARDED_BY(lock) = false;
  bool hung GUARDED_BY(lock) = false;      // answers nothing until a reset
  bool deepHung GUARDED_BY(lock) = false;  // answers nothing until a port reset

  // One-off faults by operation code, removed when the operation arrives.
  std::map<uint16_t, Fault> faults GUARDED_BY(lock);
  // Armed for the next object made, then kept by handle.
  std::map<uint16_t, Fault> nextObjectFaults GUARDED_BY(lock);
  // Keyed by handle and operation code. These are not used up, so a retry on the same object fails
  // again.
  std::map<std::pair<uint32_t, uint16_t>, Fault> objectFaults GUARDED_BY(lock);
  SizeLie sizeLie GUARDED_BY(lock) = SizeLie::kNone;
  int64_t sizeLieOffset GUARDED_BY(lock) = 0;
  bool sizeLieOnce GUARDED_BY(lock) = false;
  std::vector<LoggedOperation> log GUARDED_BY(lock);
  std::function<void(const LoggedOperation&)> sink GUARDED_BY(lock);

  // Objects.
  uint32_t nextHandle GUARDED_BY(lock) = kFirstHandle;
  uint32_t shotCount GUARDED_BY(lock) = 0;
  // Acknowledged objects stay here and can still be fetched by handle.
  std::map<uint32_t, std::shared_ptr<const SimObject>> objects GUARDED_BY(lock);
  std::vector<uint32_t> handleOrder GUARDED_BY(lock);
  // Oldest first, and not including the visible object.
  std::deque<WaitingObject> waiting GUARDED_BY(lock);
  // Polls the first waiting object has waited without a visible one.
  int headPolls GUARDED_BY(lock) = 0;
  // The one object the condition block announces. The next can take its place only after the host
  // acknowledges this handle.
  std::shared_ptr<const SimObject> visible GUARDED_BY(lock);
  std::string nextFileName GUARDED_BY(lock);
  bool continuous GUARDED_BY(lock) = false;
  int continuousPolls GUARDED_BY(lock) = 0;
  Clock::time_point nextContinuousShot GUARDED_BY(lock);
  // A value of 0 or more here or in continuousShotIntervalMs moves Poll from counting polls to the
  // clock.
  int objectDelayMs GUARDED_BY(lock) = -1;
  int continuousShotIntervalMs GUARDED_BY(lock) = -1;
  bool bulbOpen GUARDED_BY(lock) = false;

  uint32_t Word(uint32_t offset) const EXCLUSIVE_LOCKS_REQUIRED(lock) {
    return base::DecodeFixed32(condition + offset);
  }
  // The caller must make sure that the whole word lies within the block, as neither this nor Word
  // checks.
  void SetWord(uint32_t offset, uint32_t v) EXCLUSIVE_LOCKS_REQUIRED(lock) {
    base::EncodeFixed32(condition + offset, v);
  }
  // What a port reset clears: queued data, stalls and hangs.
  void ClearTransport() EXCLUSIVE_LOCKS_REQUIRED(lock) {
    outBuffer.clear();
    outSkip = 0;
    replies.clear();
    zlpPending = false;
    inStalled = false;
    failNextIn = false;
    hung = false;
    deepHung = false;
  }
  // What switching the camera off ends: the session, vendor mode and a held
  // release.
  void SwitchOff() EXCLUSIVE_LOCKS_REQUIRED(lock) {
    // Objects, waiting shots and the plug state are left alone; callers that want them gone clear
    // them separately.
    sessionOpen = false;
    vendorMode = false;
    continuous = false;
    bulbOpen = false;
  }
};

SimCamera::SimCamera(SimCameraConfig config)
    : config_(std::move(config)), state_(std::make_unique<State>()) {
  State& s = *state_;
  // The fields are marked as guarded, so the lock is taken even though no other thread can know
  // the camera yet.
  base::MutexLock lock(&s.lock);
  s.firmware = config_.firmware;
  s.imageBytes = config_.imageBytes;
  s.objectDelayMs = config_.objectDelayMs;
  s.continuousShotIntervalMs = config_.continuousShotIntervalMs;
  s.SetWord(kCondWhiteBalance, 0);
  s.SetWord(kCondExposureMode, 1);
  s.SetWord(kCondReleaseOption, 0);
  s.SetWord(kCondShutterNumerator, 1);
  s.SetWord(kCondShutterDenominator, 125);
  s.SetWord(kCondAperture, 56);
  s.SetWord(kCondIsoSpeed, 100);
  // Format 1 in both words means that a new camera makes a JPEG alone for each shot.
  s.SetWord(kCondRecordingFormatA, 1);
  s.SetWord(kCondRecordingFormatB, 1);
  s.SetWord(kCondDriveMode, 0);
}

SimCamera::~SimCamera() = default;

// Answers for the camera; every use holds State::lock.
class SimCameraResponder {
 public:
  // The analysis cannot follow the state into the responder: the lock is
  // checked here, where it is made, and asserted again at the entries.
  SimCameraResponder(SimCamera::State* s, const SimCameraConfig& config)
      EXCLUSIVE_LOCKS_REQUIRED(s->lock)
      : s_(*s), config_(config) {}

  // Runs one complete command: picks the fault, queues the replies, then logs the operation and
  // tells the sink. The caller holds State::lock throughout.
  void Command(uint16_t code, uint32_t tid, const std::vector<uint32_t>& params);
  // Makes one shot's objects and puts them in the waiting queue; they are not visible until a poll
  // moves them up.
  void MakeShot(Clock::time_point at = Clock::now());

 private:
  // Queues the response container that ends a transaction. It must come after any data container,
  // since replies leave in the order they were queued.
  void Respond(uint16_t code, uint32_t tid, const std::vector<uint32_t>& params = {})
      EXCLUSIVE_LOCKS_REQUIRED(s_.lock) {
    Reply r;
    r.prefix = ContainerHeader(static_cast<uint32_t>(kHeaderBytes + 4 * params.size()),
                               kContainerResponse, code, tid);
    for (uint32_t p : params) base::PutFixed32(&r.prefix, p);
    r.total = r.prefix.size();
    s_.replies.push_back(std::move(r));
  }
  void SendData(uint16_t code, uint32_t tid, const std::vector<uint8_t>& payload)
      EXCLUSIVE_LOCKS_REQUIRED(s_.lock) {
    Reply r;
    // The payload is copied in behind the header, so the whole container is prefix and no object
    // is needed.
    r.prefix = ContainerHeader(static_cast<uint32_t>(kHeaderBytes + payload.size()), kContainerData,
                               code, tid);
    r.prefix.insert(r.prefix.end(), payload.begin(), payload.end());
    r.total = r.prefix.size();
    s_.replies.push_back(std::move(r));
  }
  // Queues an object without copying its bytes: the reply shares ownership, and HandleBulkIn reads
  // from the object piece by piece.
  void SendObject(uint16_t code, uint32_t tid, std::shared_ptr<const SimObject> object)
      EXCLUSIVE_LOCKS_REQUIRED(s_.lock) {
    Reply r;
    uint64_t length = kHeaderBytes + object->size();
    // The length field has 32 bits, so longer containers state 0xFFFFFFFF while total keeps the
    // true 64-bit count. An object of 0xFFFFFFF4 bytes is the first to be affected, as the 12
    // header bytes take it to 2^32.
    r.prefix = ContainerHeader(length > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(length),
                               kContainerData, code, tid);
    r.total = length;
    r.object = std::move(object);
    s_.replies.push_back(std::move(r));
  }
  uint16_t Answer(uint16_t code, uint32_t tid, const std::vector<uint32_t>& params)
      EXCLUSIVE_LOCKS_REQUIRED(s_.lock);
  void SpoilData(size_t replyIndex, Fault fault) EXCLUSIVE_LOCKS_REQUIRED(s_.lock);
  std::vector<uint8_t> DeviceInfo() const EXCLUSIVE_LOCKS_REQUIRED(s_.lock);
  std::vector<uint8_t> ObjectInfo(const SimObject& o) EXCLUSIVE_LOCKS_REQUIRED(s_.lock);
  // Not const, because a lie told once is switched off here.
  uint32_t ReportedSize(const SimObject& o) EXCLUSIVE_LOCKS_REQUIRED(s_.lock);
  Fault TakeFault(uint16_t code, const std::vector<uint32_t>& params)
      EXCLUSIVE_LOCKS_REQUIRED(s_.lock);
  std::vector<uint8_t> ConditionBlock() const EXCLUSIVE_LOCKS_REQUIRED(s_.lock);
  void Poll() EXCLUSIVE_LOCKS_REQUIRED(s_.lock);
  void PollOnTheClock() EXCLUSIVE_LOCKS_REQUIRED(s_.lock);
  void StartContinuous() EXCLUSIVE_LOCKS_REQUIRED(s_.lock);

  SimCamera::State& s_;
  const SimCameraConfig& config_;
};

// Builds the PTP DeviceInfo dataset. It has no field tags, so a host finds its way by order and
// size alone and the appends must stay in this sequence.
std::vector<uint8_t> SimCameraResponder::DeviceInfo() const {
  std::vector<uint8_t> d;
  d.reserve(256);  // GCC's -Wstringop-overflow misreads the first appends to an empty vector
  base::PutFixed16(&d, 100);
  base::PutFixed32(&d, kVendorExtensionId);
  base::PutFixed16(&d, 100);
  PutPtpString(&d, "Kelvor: 1.0");
  base::PutFixed16(&d, 0);  // functional mode
  // These are the codes that Answer handles. Keep the two in step, since Answer turns down other
  // codes as unsupported.
  PutU16Array(&d, {kOpGetDeviceInfo, kOpOpenSession, kOpCloseSession, kOpGetObjectInfo,
                   kOpGetObject, kOpSetKelvorVendorMode, kOpReceivedKelvorCreatedObject,
                   kOpGetAllCondition, kOpInitiateKelvorCapture, kOpTerminateKelvorCapture});
  PutU16Array(&d, {});  // events
  PutU16Array(&d, {});  // device properties
  PutU16Array(&d, {kFormatJpeg});
  PutU16Array(&d, {kFormatJpeg, kFormatRaw});
  PutPtpString(&d, "Kelvor");
  PutPtpString(&d, config_.model);
  // Read from the state rather than the configuration, because SetFirmware can change it between
  // calls.
  PutPtpString(&d, s_.firmware);
  PutPtpString(&d, "00000000KQX90S0001");
  return d;
}

// Gives the size for the ObjectInfo dataset, true or false as SetSizeLie asked. The container that
// carries the object itself is not affected, because SendObject works from the real size.
uint32_t SimCameraResponder::ReportedSize(const SimObject& o) {
  const int64_t real = o.size() > 0xFFFFFFFFu ? 0xFFFFFFFF : static_cast<int64_t>(o.size());
  const SizeLie lie = s_.sizeLie;
  // The lie was copied above, so this call still tells it and the next one is honest.
  if (s_.sizeLieOnce) s_.sizeLie = SizeLie::kNone;
  switch (lie) {
    case SizeLie::kNone:
      return static_cast<uint32_t>(real);
    case SizeLie::kZero:
      return 0;
    case SizeLie::kOffset:
      // Computed in 64 bits and clamped, so the sum cannot wrap: a real size of 1000 with an
      // offset of -1500 reports 0.
      return static_cast<uint32_t>(std::clamp<int64_t>(real + s_.sizeLieOffset, 0, 0xFFFFFFFF));
  }
  return static_cast<uint32_t>(real);
}

// Builds the PTP ObjectInfo dataset, again untagged and dependent on order. Calling it can use up
// a one-time size lie, so it should run once per answer.
std::vector<uint8_t> SimCameraResponder::ObjectInfo(const SimObject& o) {
  std::vector<uint8_t> d;
  d.reserve(256);  // as in DeviceInfo
  base::PutFixed32(&d, kStorageId);
  base::PutFixed16(&d, o.format());
  base::PutFixed16(&d, 0);  // protection status
  base::PutFixed32(&d, ReportedSize(o));
  base::PutFixed16(&d, 0);  // thumb format: none
  base::PutFixed32(&d, 0);
  base::PutFixed32(&d, 0);
  base::PutFixed32(&d, 0);
  base::PutFixed32(&d, o.pixelWidth());
  base::PutFixed32(&d, o.pixelHeight());
  base::PutFixed32(&d, o.format() == kFormatJpeg ? 24 : 14);
  base::PutFixed32(&d, 0);  // parent
  base::PutFixed16(&d, 0);  // association type
  base::PutFixed32(&d, 0);
  base::PutFixed32(&d, 0);  // sequence number
  PutPtpString(&d, o.fileName());
  PutPtpString(&d, PtpDate(o.shotNumber()));
  PutPtpString(&d, PtpDate(o.shotNumber()));
  PutPtpString(&d, "");
  return d;
}

// Advances the simulation by one host poll. Time passes here and not in a background thread, so a
// host that never asks for the condition block sees no new object.
void SimCameraResponder::Poll() {
  if (s_.objectDelayMs >= 0 || s_.continuousShotIntervalMs >= 0) {
    PollOnTheClock();
    return;
  }
  // The counter goes up before the test: with 3 polls between shots, the 3rd, 6th and 9th polls
  // make one.
  if (s_.continuous &&
      ++s_.continuousPolls % std::max(1, config_.pollsBetweenContinuousShots) == 0) {
    MakeShot();
  }
  if (!s_.visible && !s_.waiting.empty()) {
    // With pollsUntilObject at 2, two polls raise the count and the third shows the object; at 0
    // the first poll does. The count stands still while another object is visible.
    if (s_.headPolls >= config_.pollsUntilObject) {
      s_.visible = s_.waiting.front().object;
      s_.waiting.pop_front();
      s_.headPolls = 0;
    } else {
      ++s_.headPolls;
    }
  }
}

// The shots a continuous release made since the last poll, each at its own
// time, and the first object whose time to show has come.
void SimCameraResponder::PollOnTheClock() {
  const Clock::time_point now = Clock::now();
  if (s_.continuous && s_.continuousShotIntervalMs >= 0) {
    const auto interval = std::chrono::milliseconds(std::max(1, s_.continuousShotIntervalMs));
    // Catches up on shots that fell due between polls: at a 100 ms interval, a poll 350 ms after
    // the release started adds those of 100, 200 and 300 ms. The due time moves on even when the
    // buffer is full, so the loop ends and skipped shots are not made up later.
    while (s_.nextContinuousShot <= now) {
      MakeShot(s_.nextContinuousShot);
      s_.nextContinuousShot += interval;
    }
  } else if (s_.continuous &&
             ++s_.continuousPolls % std::max(1, config_.pollsBetweenContinuousShots) == 0) {
    MakeShot();
  }
  if (s_.visible || s_.waiting.empty()) return;
  // A negative delay, possible when just the shot interval is timed, counts as no delay.
  const auto delay = std::chrono::milliseconds(std::max(0, s_.objectDelayMs));
  // One object per poll at most, and the oldest first, even if several are due.
  if (s_.waiting.front().shotAt + delay <= now) {
    s_.visible = s_.waiting.front().object;
    s_.waiting.pop_front();
  }
}

// The first shot is made at once; later ones are left to the polls. Both the poll counter and the
// due time are set, since either way of timing may be in use.
void SimCameraResponder::StartContinuous() {
  s_.continuous = true;
  s_.continuousPolls = 0;
  const Clock::time_point now = Clock::now();
  MakeShot(now);
  s_.nextContinuousShot = now + std::chrono::milliseconds(std::max(1, s_.continuousShotIntervalMs));
}

std::vector<uint8_t> SimCameraResponder::ConditionBlock() const {
  // Works on a copy, so the computed and forced words do not end up in the stored block.
  std::vector<uint8_t> block(s_.condition, s_.condition + kConditionBlockBytes);
  auto put = [&block](uint32_t offset, uint32_t v) {
    base::EncodeFixed32(block.data() + offset, v);
  };
  put(kCondCreatedObject, s_.visible ? 1 : 0);
  put(kCondObjectHandle, s_.visible ? s_.visible->handle() : 0);
  // Applied last so that a forced value replaces the live one.
  for (const auto& [offset, value] : s_.conditionOverrides) put(offset, value);
  return block;
}

void SimCameraResponder::MakeShot(Clock::time_point at) {
  s_.lock.AssertHeld();
  // Tested once per shot, not per object: with 63 waiting, a RAW and JPEG pair still goes in and
  // makes 65. A refused shot uses up no shot number, handle, name or fault.
  if (s_.waiting.size() >= kShotBufferObjects) return;
  uint32_t shot = ++s_.shotCount;
  char base[32];
  // The number wraps within four digits: shot 7 is DSC00007 and shot 10001 is DSC00001. A pair
  // shares the number and differs in the extension.
  std::snprintf(base, sizeof base, "DSC0%04u", shot % 10000);
  // A name set by SetNextFileName is used once and without an added extension. In a pair it goes
  // to the RAW, which is made first.
  auto takeName = [&](const char* extension) EXCLUSIVE_LOCKS_REQUIRED(s_.lock) {
    if (!s_.nextFileName.empty()) {
      std::string name = std::move(s_.nextFileName);
      s_.nextFileName.clear();
      return name;
    }
    return std::string(base) + extension;
  };
  std::vector<std::shared_ptr<const SimObject>> made;
  if (IsRawPlusJpeg(s_.Word(kCondRecordingFormatA), s_.Word(kCondRecordingFormatB))) {
    made.push_back(SimObject::MakeRaw(s_.nextHandle++, shot, s_.imageBytes, takeName(".KRW")));
  }
  made.push_back(SimObject::MakeJpeg(s_.nextHandle++, shot, s_.imageBytes, takeName(".JPG")));
  for (auto& o : made) {
    // Armed faults pass to the first object made and are then cleared, so in a pair the RAW gets
    // them and the JPEG has none.
    for (const auto& [code, fault] : s_.nextObjectFaults)
      s_.objectFaults[{o->handle(), code}] = fault;
    s_.nextObjectFaults.clear();
    s_.objects[o->handle()] = o;
    s_.handleOrder.push_back(o->handle());
    s_.waiting.push_back(WaitingObject{o, at});
  }
}

// Carries out an operation and returns its response code. It queues at most a data container;
// Command queues the response afterwards, which keeps the two in order.
uint16_t SimCameraResponder::Answer(uint16_t code, uint32_t tid,
                                    const std::vector<uint32_t>& params) {
  // Parameters the host left out read as 0.
  auto param = [&params](size_t i) { return i < params.size() ? params[i] : 0u; };
  // The device description and opening a session are the two operations that work without one.
  if (code != kOpGetDeviceInfo && code != kOpOpenSession && !s_.sessionOpen) {
    return kRespSessionNotOpen;
  }
  switch (code) {
    case kOpGetDeviceInfo:
      SendData(code, tid, DeviceInfo());
      return kRespOk;
    case kOpOpenSession:
      // Session id 0 is refused before the check for an open session, so it gets this answer in
      // either case.
      if (param(0) == 0) return kRespInvalidParameter;
      if (s_.sessionOpen) return kRespSessionAlreadyOpen;
      s_.sessionOpen = true;
      s_.sessionId = param(0);
      return kRespOk;
    case kOpCloseSession:
      s_.sessionOpen = false;
      // Vendor mode belongs to the session and has to be switched on again in the next.
      s_.vendorMode = false;
      return kRespOk;
    case kOpSetKelvorVendorMode:
      if (param(0) != 0x0000000D || param(1) != 0x00013010 || param(2) > 1) {
        return kRespInvalidParameter;
      }
      s_.vendorMode = param(2) == 1;
      return kRespOk;
    case kOpGetAllCondition:
      // Polling first lets the block sent below show an object that became visible with this very
      // request.
      Poll();
      SendData(code, tid, ConditionBlock());
      return kRespOk;
    case kOpInitiateKelvorCapture:
      switch (param(0)) {
        case 0:
          MakeShot();
          return kRespOk;
        case 1:
          StartContinuous();
          return kRespOk;
        case 2:
          // Opening the bulb makes no object; the shot comes when the release ends.
          s_.bulbOpen = true;
          return kRespOk;
        default:
          return kRespInvalidParameter;
      }
    case kOpTerminateKelvorCapture:
      if (param(0) > 2) return kRespInvalidParameter;
      if (param(0) == 1) s_.continuous = false;
      // Ending a bulb release that was not started is accepted but makes no shot.
      if (param(0) == 2 && s_.bulbOpen) {
        s_.bulbOpen = false;
        MakeShot();
      }
      return kRespOk;
    case kOpGetObjectInfo:
    case kOpGetObject: {
      auto it = s_.objects.find(param(0));
      if (it == s_.objects.end()) return kRespInvalidObjectHandle;
      if (code == kOpGetObjectInfo) {
        SendData(code, tid, ObjectInfo(*it->second));
      } else {
        // Sending does not acknowledge: the object stays visible until the host reports it as
        // received.
        SendObject(code, tid, it->second);
      }
      return kRespOk;
    }
    case kOpReceivedKelvorCreatedObject:
      // Another handle is answered with OK but changes nothing, so a repeated acknowledgement
      // cannot remove the next object. Resetting the count makes that one wait its full number of
      // polls.
      if (s_.visible && s_.visible->handle() == param(0)) {
        s_.visible.reset();
        s_.headPolls = 0;
      }
      return kRespOk;
    default:
      return kRespOperationNotSupported;
  }
}

// Spoils the data container that the answer just queued, if there is one.
void SimCameraResponder::SpoilData(size_t replyIndex, Fault fault) {
  // The checks cover an answer that queued no data: the entry at this index is then the response,
  // which stays as it is.
  if (replyIndex >= s_.replies.size()) return;
  Reply& r = s_.replies[replyIndex];
  if (r.prefix.size() < kHeaderBytes ||
      base::DecodeFixed16(r.prefix.data() + 4) != kContainerData) {
    return;
  }
  auto setLength = [&r](uint32_t length) { base::EncodeFixed32(r.prefix.data(), length); };
  switch (fault) {
    case Fault::kShortData:
      // Halves the payload while the header keeps the full length: 1000 bytes of payload become
      // 500, so 512 bytes arrive where 1012 were announced.
      r.total = kHeaderBytes + (r.total - kHeaderBytes) / 2;
      if (r.prefix.size() > r.total) r.prefix.resize(static_cast<size_t>(r.total));
      break;
    case Fault::kLyingLength:
      // Changes the stated length alone; the bytes sent and the response after them are as usual.
      setLength(0xFFFFFFF0u);
      break;
    case Fault::kEndlessData:
      // Reads past what the camera holds get zeros; the response never comes.
      setLength(0xFFFFFFF0u);
      r.total = uint64_t{1} << 40;
      // Drops the response queued behind the data, which is why Command calls this after Respond.
      s_.replies.resize(replyIndex + 1);
      break;
    default:
      break;
  }
}

// A one-off fault of the next operation with this code, else one that the
// object named by the first parameter keeps.
Fault SimCameraResponder::TakeFault(uint16_t code, const std::vector<uint32_t>& params) {
  auto it = s_.faults.find(code);
  if (it != s_.faults.end()) {
    // Copied before the erase, which ends the iterator's life.
    const Fault fault = it->second;
    s_.faults.erase(it);
    return fault;
  }
  if (params.empty()) return Fault::kNone;
  auto kept = s_.objectFaults.find({params[0], code});
  return kept != s_.objectFaults.end() ? kept->second : Fault::kNone;
}

// The fault decides whether the operation is carried out at all. With none, or one that just
// spoils the data, Answer runs; with the others the camera's state stays as if the command had not
// come, whatever the host is told.
void SimCameraResponder::Command(uint16_t code, uint32_t tid, const std::vector<uint32_t>& params) {
  s_.lock.AssertHeld();
  LoggedOperation entry{code, params, 0};
  Fault fault = TakeFault(code, params);
  if (fault == Fault::kHang) s_.hung = true;
  if (fault == Fault::kDeepHang) s_.deepHung = true;
  // A hang outlasts the command that set it: later ones end up here too and stay unanswered until
  // a reset clears the flag. They are still logged, and a one-off fault armed for them has already
  // been used up.
  if (s_.hung || s_.deepHung) fault = Fault::kSilent;
  switch (fault) {
    case Fault::kFail:
      // No reply is queued, so the host learns of the failure from its next IN transfer.
      s_.failNextIn = true;
      break;
    case Fault::kStall:
      s_.inStalled = true;
      break;
    case Fault::kSilent:
    case Fault::kHang:
    case Fault::kDeepHang:
      break;
    case Fault::kPtpError:
    case Fault::kBusy:
    case Fault::kGone:
    case Fault::kIgnored:
      // kIgnored is the odd one: the host hears OK although nothing was done.
      entry.response = fault == Fault::kBusy      ? kRespDeviceBusy
                       : fault == Fault::kGone    ? kRespInvalidObjectHandle
                       : fault == Fault::kIgnored ? kRespOk
                                                  : kRespGeneralError;
      Respond(entry.response, tid);
      break;
    case Fault::kNone:
    case Fault::kShortData:
    case Fault::kLyingLength:
    case Fault::kEndlessData: {
      // Taken before the answer, so the index points at this command's first container even when
      // older replies are still queued.
      const size_t first = s_.replies.size();
      entry.response = Answer(code, tid, params);
      std::vector<uint32_t> responseParams;
      // This response carries the id of the session that is already open.
      if (entry.response == kRespSessionAlreadyOpen) responseParams.push_back(s_.sessionId);
      Respond(entry.response, tid, responseParams);
      SpoilData(first, fault);
      break;
    }
  }
  s_.log.push_back(entry);
  // Runs with State::lock held, so a sink that calls back into the camera would need a lock its
  // own caller has.
  if (s_.sink) s_.sink(entry);
}

// Takes writes cut at any point and keeps the unfinished part for the next call. A 16-byte command
// sent as 10 and 6 bytes is buffered by the first call; the second adds 2 to finish the header and
// 4 for the parameter, then runs it. One write may also hold several commands.
ptp::TransferStatus SimCamera::HandleBulkOut(const uint8_t* data, size_t n) {
  State& s = *state_;
  base::MutexLock lock(&s.lock);
  if (!s.plugged) return ptp::TransferStatus::kNoDevice;
  SimCameraResponder responder(&s, config_);
  for (;;) {
    if (s.outSkip > 0) {
      // The loop ends only where more bytes are needed, so a command completed by the write's last
      // byte still runs before returning.
      if (n == 0) break;
      size_t k = static_cast<size_t>(std::min<uint64_t>(n, s.outSkip));
      s.outSkip -= k;
      data += k;
      n -= k;
      continue;
    }
    if (s.outBuffer.size() < kHeaderBytes) {
      if (n == 0) break;
      // Takes no more than the header lacks, because the length must be known before deciding what
      // the rest is.
      size_t k = std::min(n, kHeaderBytes - s.outBuffer.size());
      s.outBuffer.insert(s.outBuffer.end(), data, data + k);
      data += k;
      n -= k;
      continue;
    }
    uint32_t length = base::DecodeFixed32(s.outBuffer.data());
    uint16_t type = base::DecodeFixed16(s.outBuffer.data() + 4);
    if (length < kHeaderBytes) {
      // Not a container: a device loses sync here; drop what this write holds.
      s.outBuffer.clear();
      return ptp::TransferStatus::kOk;
    }
    if (type != kContainerCommand || length > kHeaderBytes + 4 * kMaxParams) {
      // Data containers and overlong commands are passed over by count, without storing them. The
      // 12 header bytes are already in, so a 1012-byte container leaves 1000 to skip, across
      // several writes if need be.
      s.outSkip = length - kHeaderBytes;
      s.outBuffer.clear();
      continue;
    }
    if (s.outBuffer.size() < length) {
      if (n == 0) break;
      size_t k = std::min(n, length - s.outBuffer.size());
      s.outBuffer.insert(s.outBuffer.end(), data, data + k);
      data += k;
      n -= k;
      continue;
    }
    std::vector<uint32_t> params;
    // Bytes after the last whole parameter are ignored: a length of 18 gives one parameter.
    for (size_t off = kHeaderBytes; off + 4 <= length; off += 4) {
      params.push_back(base::DecodeFixed32(s.outBuffer.data() + off));
    }
    uint16_t code = base::DecodeFixed16(s.outBuffer.data() + 6);
    uint32_t tid = base::DecodeFixed32(s.outBuffer.data() + 8);
    // Emptied once the fields are read, so the next container starts with a clean buffer.
    s.outBuffer.clear();
    responder.Command(code, tid, params);
  }
  return ptp::TransferStatus::kOk;
}

// Serves one IN transfer from the oldest reply. Stall, armed failure and pending empty packet are
// looked at in that order before any data, and one transfer never joins two containers, just as a
// short or empty packet would part them on the bus.
ptp::TransferStatus SimCamera::HandleBulkIn(uint8_t* data, size_t capacity, size_t* received) {
  State& s = *state_;
  base::MutexLock lock(&s.lock);
  *received = 0;
  if (!s.plugged) return ptp::TransferStatus::kNoDevice;
  if (s.inStalled) return ptp::TransferStatus::kStall;
  if (s.failNextIn) {
    s.failNextIn = false;
    return ptp::TransferStatus::kError;
  }
  if (s.zlpPending) {
    s.zlpPending = false;
    return ptp::TransferStatus::kOk;
  }
  // Nothing queued is a time-out, which is also how a silent or hung camera looks to the host.
  if (s.replies.empty()) return ptp::TransferStatus::kTimeout;
  if (capacity == 0) return ptp::TransferStatus::kOk;
  Reply& r = s.replies.front();
  const size_t mps = std::max<size_t>(1, config_.maxPacketSize);
  const uint64_t remaining = r.total - r.pos;
  size_t n = static_cast<size_t>(std::min<uint64_t>(capacity, remaining));
  bool overflow = false;
  if (n < remaining && capacity % mps != 0) {
    // The device's next packet does not fit the host's buffer.
    n = capacity - capacity % mps;
    overflow = true;
  }
  size_t done = 0;
  if (r.pos < r.prefix.size()) {
    done = static_cast<size_t>(std::min<uint64_t>(n, r.prefix.size() - r.pos));
    std::memcpy(data, r.prefix.data() + r.pos, done);
  }
  if (done < n) {
    // Counts from the object's first byte, since the prefix comes before it in the container.
    const uint64_t objectOffset = r.pos + done - r.prefix.size();
    const uint64_t held = r.object ? r.object->size() : 0;
    size_t fromObject = 0;
    if (objectOffset < held) {
      fromObject = static_cast<size_t>(std::min<uint64_t>(n - done, held - objectOffset));
      r.object->Read(objectOffset, data + done, fromObject);
    }
    // Whatever total promises beyond the prefix and the object is sent as zeros, as with
    // kEndlessData.
    std::memset(data + done + fromObject, 0, n - done - fromObject);
  }
  r.pos += n;
  *received = n;
  if (overflow) {
    // The packet that did not fit is gone, so the next transfer resumes after it: in the example
    // above at 1024, not 512.
    uint64_t lost = std::min<uint64_t>(mps, r.total - r.pos);
    r.pos += lost;
  }
  if (r.pos == r.total) {
    // When the data ends on a packet boundary and fills the buffer exactly, no short packet has
    // marked the end. 1024 bytes into a 1024-byte buffer leave an empty packet for the next
    // transfer; a 2048-byte buffer would have taken the end with it.
    if (!overflow && n == capacity && r.total % mps == 0) s.zlpPending = true;
    s.replies.pop_front();
  }
  return overflow ? ptp::TransferStatus::kError : ptp::TransferStatus::kOk;
}

// Counts what is left of the oldest container, not of the whole queue, since one transfer can
// return no more than that.
size_t SimCamera::PendingInBytes() const {
  const State& s = *state_;
  base::MutexLock lock(&s.lock);
  if (s.replies.empty()) return 0;
  return static_cast<size_t>(s.replies.front().total - s.replies.front().pos);
}

// Queued replies are kept and can be read once the stall is gone.
void SimCamera::ClearStall() {
  base::MutexLock lock(&state_->lock);
  state_->inStalled = false;
}

void SimCamera::ResetTransport() {
  base::MutexLock lock(&state_->lock);
  state_->ClearTransport();
}

void SimCamera::DeviceResetRequest() {
  // The class request clears what a port reset does, except a deep hang.
  base::MutexLock lock(&state_->lock);
  // Saved and put back under one hold of the lock, so no transfer sees the deep hang lifted in
  // between.
  const bool deepHung = state_->deepHung;
  state_->ClearTransport();
  state_->deepHung = deepHung;
}

// Drops queued replies, a stall and a half-received command. Hangs and an armed IN failure remain,
// so a hung camera needs a reset, not a cancel.
void SimCamera::CancelRequest() {
  base::MutexLock lock(&state_->lock);
  state_->replies.clear();
  state_->zlpPending = false;
  state_->inStalled = false;
  state_->outBuffer.clear();
  state_->outSkip = 0;
}

// Arms a fault for the next object made, one per operation code; kNone disarms it. Objects that
// already carry a fault keep it.
void SimCamera::FailObject(uint16_t opCode, Fault fault) {
  base::MutexLock lock(&state_->lock);
  if (fault == Fault::kNone) {
    state_->nextObjectFaults.erase(opCode);
  } else {
    state_->nextObjectFaults[opCode] = fault;
  }
}

void SimCamera::SetSizeLie(SizeLie lie, int64_t offset, bool once) {
  base::MutexLock lock(&state_->lock);
  state_->sizeLie = lie;
  state_->sizeLieOffset = offset;
  state_->sizeLieOnce = once;
}

// Ends the session, empties the transport and forgets the stored objects. The camera stays plugged
// in with the same generation, so existing pipes go on working. Shot numbers continue.
void SimCamera::PowerCycle() {
  State& s = *state_;
  base::MutexLock lock(&s.lock);
  s.SwitchOff();
  s.ClearTransport();
  s.nextHandle = kFirstHandle;
  s.objects.clear();
  // Handles start again from the first, so faults kept under old handles would otherwise strike
  // new objects.
  s.objectFaults.clear();
  s.waiting.clear();
  s.visible.reset();
  s.headPolls = 0;
}

void SimCamera::Unplug() {
  {
    State& s = *state_;
    base::MutexLock lock(&s.lock);
    s.plugged = false;
    s.SwitchOff();
  }
  // Called after the scope above has released the lock, because ResetTransport takes it itself.
  // Transfers in between already find the camera unplugged.
  ResetTransport();
}

// Ends the session and empties the transport like PowerCycle, but objects, handles and waiting
// shots survive.
void SimCamera::Restart() {
  {
    base::MutexLock lock(&state_->lock);
    state_->SwitchOff();
  }
  ResetTransport();
}

void SimCamera::Replug() {
  base::MutexLock lock(&state_->lock);
  // Replugging a camera that is still plugged in does nothing, so its open pipes are not made
  // stale.
  if (!state_->plugged) {
    state_->plugged = true;
    ++state_->generation;
  }
}

bool SimCamera::Plugged() const {
  base::MutexLock lock(&state_->lock);
  return state_->plugged;
}

uint64_t SimCamera::PlugGeneration() const {
  base::MutexLock lock(&state_->lock);
  return state_->generation;
}

void SimCamera::SetConditionWord(uint32_t offset, uint32_t value) {
  if (offset + 4 > kConditionBlockBytes) return;
  base::MutexLock lock(&state_->lock);
  // These two are computed when the block is built, so a stored value would be overwritten; an
  // override stays until ClearConditionOverride.
  if (offset == kCondCreatedObject || offset == kCondObjectHandle) {
    state_->conditionOverrides[offset] = value;
  } else {
    state_->SetWord(offset, value);
  }
}

void SimCamera::ClearConditionOverride(uint32_t offset) {
  base::MutexLock lock(&state_->lock);
  state_->conditionOverrides.erase(offset);
}

// Gives the value the next block would hold if nothing moved: an override first, then the live
// words, then the stored ones. It does not poll, so looking changes nothing.
uint32_t SimCamera::ConditionWord(uint32_t offset) const {
  if (offset + 4 > kConditionBlockBytes) return 0;
  const State& s = *state_;
  base::MutexLock lock(&s.lock);
  auto it = s.conditionOverrides.find(offset);
  if (it != s.conditionOverrides.end()) return it->second;
  if (offset == kCondCreatedObject) return s.visible ? 1 : 0;
  if (offset == kCondObjectHandle) return s.visible ? s.visible->handle() : 0;
  return s.Word(offset);
}

// Held for the next object made. An empty name brings back the numbered default.
void SimCamera::SetNextFileName(const std::string& name) {
  base::MutexLock lock(&state_->lock);
  state_->nextFileName = name;
}

void SimCamera::SetImageBytes(uint32_t bytes) {
  base::MutexLock lock(&state_->lock);
  state_->imageBytes = bytes;
}

// Negative values for both return to counting polls. Either one alone is enough for the clock:
// with just a delay set, continuous shots still go by polls.
void SimCamera::SetCaptureTiming(int objectDelayMs, int continuousShotIntervalMs) {
  base::MutexLock lock(&state_->lock);
  state_->objectDelayMs = objectDelayMs;
  state_->continuousShotIntervalMs = continuousShotIntervalMs;
}

void SimCamera::SetFirmware(const std::string& firmware) {
  base::MutexLock lock(&state_->lock);
  state_->firmware = firmware;
}

// Works like the button on the body: no session is needed and nothing is logged. The host finds
// the object by polling.
void SimCamera::PressShutter() {
  base::MutexLock lock(&state_->lock);
  SimCameraResponder(state_.get(), config_).MakeShot();
}

// Holds one fault per operation code, so a second call replaces the first and kNone withdraws it.
void SimCamera::FailNext(uint16_t opCode, Fault fault) {
  base::MutexLock lock(&state_->lock);
  if (fault == Fault::kNone) {
    state_->faults.erase(opCode);
  } else {
    state_->faults[opCode] = fault;
  }
}

std::vector<LoggedOperation> SimCamera::Log() const {
  base::MutexLock lock(&state_->lock);
  return state_->log;
}

void SimCamera::ClearLog() {
  base::MutexLock lock(&state_->lock);
  state_->log.clear();
}

void SimCamera::SetLogSink(std::function<void(const LoggedOperation&)> sink) {
  base::MutexLock lock(&state_->lock);
  state_->sink = std::move(sink);
}

bool SimCamera::InVendorMode() const {
  base::MutexLock lock(&state_->lock);
  return state_->vendorMode;
}

bool SimCamera::SessionOpen() const {
  base::MutexLock lock(&state_->lock);
  return state_->sessionOpen;
}

// Returns the object's full content, or nothing for an unknown handle.
std::vector<uint8_t> SimCamera::ObjectBytes(uint32_t handle) const {
  std::shared_ptr<const SimObject> o;
  {
    base::MutexLock lock(&state_->lock);
    auto it = state_->objects.find(handle);
    if (it == state_->objects.end()) return {};
    // Sharing ownership lets the bytes be produced after the lock is released, without holding up
    // transfers, even if a power cycle drops the object meanwhile.
    o = it->second;
  }
  return o->AllBytes();
}

std::string SimCamera::ObjectFileName(uint32_t handle) const {
  base::MutexLock lock(&state_->lock);
  auto it = state_->objects.find(handle);
  return it == state_->objects.end() ? std::string() : it->second->fileName();
}

std::vector<uint32_t> SimCamera::ObjectHandles() const {
  base::MutexLock lock(&state_->lock);
  return state_->handleOrder;
}

// Counts objects, not shots: a RAW and JPEG pair adds two, and each acknowledgement of the visible
// one takes one away.
size_t SimCamera::UnacknowledgedObjects() const {
  base::MutexLock lock(&state_->lock);
  return state_->waiting.size() + (state_->visible ? 1 : 0);
}

}  // namespace simcam
