// Implements the voice side of the telephony device declared in fax/Swtapi.h: wave play-back
// into the call, recording of the caller with silence detection, DTMF, and turning a voice call
// into a data call.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "fax/Swtapi.h"
#include "serial/SioStrRes.h"
#include "serial/Sioexcept.h"

namespace {

// Ignores every line notice. CheckVoiceCapable passes it to tuLineInitialize because that session
// only reads device capabilities and never opens a line.
void NoCallback(DWORD_PTR, std::uint32_t, DWORD_PTR, DWORD_PTR, DWORD_PTR, DWORD_PTR) {}

// Writes the low byte and then the high byte. For example, 0x0102 becomes the bytes 0x02, 0x01,
// which is the order RIFF headers use.
void PutLe16(std::string& s, unsigned v) {
  s += static_cast<char>(v & 0xFF);
  s += static_cast<char>((v >> 8) & 0xFF);
}

// Writes four bytes, least significant first. For example, 18 becomes 0x12 0x00 0x00 0x00.
void PutLe32(std::string& s, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Reads four little-endian bytes at p. The caller must make sure all four lie inside its buffer.
std::uint32_t Le32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// Reads two little-endian bytes at p. The caller checks the bounds.
unsigned Le16(const unsigned char* p) {
  return static_cast<unsigned>(p[0]) | static_cast<unsigned>(p[1]) << 8;
}

// RIFF "WAVE" with an 18-byte "fmt " chunk and the "data" chunk's header; the sizes are
// written again when the recording ends.
std::string WaveHeader(const WAVEFORMATEX& f, std::uint32_t dataBytes) {
  // The header is always 46 bytes: 12 for "RIFF", its size and "WAVE", 26 for the "fmt " chunk
  // (8-byte chunk header plus 18-byte body), and 8 for the "data" chunk header. The RIFF size
  // counts everything after its own first 8 bytes, so 1000 data bytes give 4 + 26 + 8 + 1000 =
  // 1038.
  std::string h = "RIFF";
  PutLe32(h, 4 + (8 + 18) + 8 + dataBytes);
  h += "WAVEfmt ";
  PutLe32(h, 18);
  PutLe16(h, f.wFormatTag);
  PutLe16(h, f.nChannels);
  PutLe32(h, f.nSamplesPerSec);
  PutLe32(h, f.nAvgBytesPerSec);
  PutLe16(h, f.nBlockAlign);
  PutLe16(h, f.wBitsPerSample);
  // cbSize is zero, meaning no extra format bytes follow. This is why the "fmt " body is 18 bytes
  // and not 16.
  PutLe16(h, 0);
  h += "data";
  PutLe32(h, dataBytes);
  return h;
}

// Average absolute sample value of a buffer.
std::uint32_t Loudness(const char* data, std::uint32_t bytes, unsigned bits) {
  // n counts samples across all channels, so the result is the mean over every channel together.
  std::uint64_t sum = 0, n = 0;
  // 8-bit PCM is unsigned and centred on 128, so loudness is the distance from 128. Any other
  // width is read as 16-bit signed little-endian: bytes 0x00 0x80 give -32768, which counts as
  // 32768.
  if (bits == 8) {
    for (std::uint32_t i = 0; i < bytes; ++i, ++n)
      sum += static_cast<std::uint64_t>(std::abs(static_cast<unsigned char>(data[i]) - 128));
  } else {
    // A trailing odd byte is skipped, so a 5-byte buffer contributes only two samples.
    for (std::uint32_t i = 0; i + 1 < bytes; i += 2, ++n) {
      auto v = static_cast<std::int16_t>(static_cast<unsigned char>(data[i]) |
                                         static_cast<unsigned char>(data[i + 1]) << 8);
      sum += static_cast<std::uint64_t>(std::abs(static_cast<int>(v)));
    }
  }
  // An empty buffer yields 0. With any threshold above zero, that counts as a silent second.
  return n ? static_cast<std::uint32_t>(sum / n) : 0;
}

// Raises ETapiWaveFail, carrying both the message and the numeric code.
[[noreturn]] void WaveRaise(int code, const std::string& text) { throw ETapiWaveFail(text, code); }

}  // namespace

void TSioCustomTapiDevice::WaveFail(int code, const std::string& text) {
  // Only the first 128 characters of the text are kept in the exception.
  WaveRaise(code, text.substr(0, 128));
}

// Opens a separate, short-lived line session and looks for the device whose name equals
// FSelectedDevice. If initialisation fails, no device matches, or the match lacks automated voice,
// voice is switched off and ecTapiVoiceNotSupported is raised.
void TSioCustomTapiDevice::CheckVoiceCapable() {
  HLINEAPP app = 0;
  std::uint32_t count = 0;
  bool capable = false;
  if (tuLineInitialize(&app, nullptr, NoCallback, "", &count) == 0) {
    for (std::uint32_t id = 0; id < count && !capable; ++id) {
      std::uint32_t version = 0;
      LINEEXTENSIONID ext{};
      // Devices that cannot agree on exactly kTelephonyApiVersion are skipped without inspection.
      if (tuLineNegotiateApiVersion(app, id, kTelephonyApiVersion, kTelephonyApiVersion, &version, &ext) != 0)
        continue;
      TTapiRecord<LINEDEVCAPS> caps;
      if (tuLineGetDevCapsDyn(app, id, version, 0, caps) != 0 || !caps) continue;
      // Only the first device with the selected name decides the result. The break below ends the
      // search whether or not that device can do voice.
      if (TapiRecordString(caps.get(), caps->dwLineNameSize, caps->dwLineNameOffset) != FSelectedDevice)
        continue;
      capable = (caps->dwMediaModes & LINEMEDIAMODE_AUTOMATEDVOICE) != 0;
      break;
    }
    // Shutdown runs only inside the branch where initialisation succeeded, since only then does
    // app hold a session.
    tuLineShutdown(app);
  }
  if (!capable) {
    FEnableVoice = false;
    RaiseSioException(ecTapiVoiceNotSupported);
  }
}

// Needs both the open line session (FLineApp) and a current call (FCall). It asks the call for its
// "wave/out" device and returns the 4-byte id stored in the reply's string area.
std::uint32_t TSioCustomTapiDevice::WaveDeviceId() {
  TTapiRecord<LINEDEVCAPS> caps;
  if (FLineApp == 0 ||
      tuLineGetDevCapsDyn(FLineApp, static_cast<std::uint32_t>(FDeviceID), FApiVersion, 0, caps) != 0 ||
      !caps)
    WaveFail(ecTapiWaveFail, SioLoadStr(ecTapiWaveFail));
  if ((caps->dwMediaModes & LINEMEDIAMODE_AUTOMATEDVOICE) == 0) RaiseSioException(ecTapiVoiceNotSupported);
  // The reply buffer is zeroed and its size is announced in dwTotalSize, so the service knows how
  // much room it may fill.
  FReplyBuffer.fill(0);
  auto* vs = reinterpret_cast<VARSTRING*>(FReplyBuffer.data());
  vs->dwTotalSize = sizeof FReplyBuffer;
  // The offset must lie past the VARSTRING header and leave four bytes inside FReplyBuffer. This
  // bounds the memcpy below.
  if (FCall == 0 || tuLineGetID(0, 0, FCall, LINECALLSELECT_CALL, vs, "wave/out") != 0 ||
      vs->dwStringSize < 4 || vs->dwStringOffset < sizeof(VARSTRING) ||
      vs->dwStringOffset > sizeof FReplyBuffer - 4)
    WaveFail(ecTapiWaveFail, SioLoadStr(ecTapiWaveFail));
  std::uint32_t id = 0;
  std::memcpy(&id, reinterpret_cast<const char*>(vs) + vs->dwStringOffset, 4);
  return id;
}

// ---------------------------------------------------------------------------------------
// Play-back
// ---------------------------------------------------------------------------------------

void TSioCustomTapiDevice::PlayWaveFile(const std::string& fileName) {
  // Recording blocks play-back. A second play request during play-back is ignored unless
  // FInterruptWave allows it to replace the current file.
  if (FWaveState == wsRecording) WaveFail(ecTapiWaveDeviceInUse, SioLoadStr(ecTapiWaveDeviceInUse));
  if (FWaveState == wsPlaying) {
    if (!FInterruptWave) return;
    StopWaveFile();
    // Pumping messages lets the reset buffer come back through MM_WOM_DONE and close the device.
    // The watch notices if the device itself was destroyed meanwhile, and then nothing more is
    // touched.
    const TSioLife::TWatch alive = FLife.Watch();
    SioPumpUntil([&] { return !alive || !FWaveOutOpen; }, 5000);
    if (!alive) return;
  }
  std::error_code ec;
  if (!std::filesystem::is_regular_file(fileName, ec)) WaveFail(-2, "File not found");
  // With the sound card the wave mapper is used. Otherwise the call's own wave device is used,
  // which requires an active call.
  const UINT device = FUseSoundCard ? WAVE_MAPPER : WaveDeviceId();

  // The file: RIFF "WAVE" with "fmt " (PCM of 8 or 16 bits) and "data", whose size is taken
  // as far as the file holds it.
  std::ifstream in(fileName, std::ios::binary);
  // The whole file is read into memory. The "data" bytes are copied out of it later into
  // FPlayData.
  std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) WaveFail(ecTapiWaveFail, SioLoadStr(ecTapiWaveFail));
  // Twelve bytes are the minimum needed to hold "RIFF", its size, and the "WAVE" tag.
  if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 ||
      std::memcmp(bytes.data() + 8, "WAVE", 4) != 0)
    WaveFail(ecTapiWaveBadFormat, SioLoadStr(ecTapiWaveBadFormat));
  WAVEFORMATEX format{};
  bool haveFormat = false;
  std::size_t dataPos = 0, dataSize = 0;
  bool haveData = false;
  // Each chunk is an 8-byte header (tag, little-endian size) followed by a body padded to even
  // length. The walk stops at the first "data" chunk, and only the first "fmt " is used. For
  // example, a 16-byte "fmt " at 12 puts the next chunk at 36.
  for (std::size_t pos = 12; pos + 8 <= bytes.size() && !haveData;) {
    const unsigned char* c = bytes.data() + pos;
    const std::size_t size = Le32(c + 4);
    const std::size_t body = pos + 8;
    if (std::memcmp(c, "fmt ", 4) == 0 && !haveFormat) {
      // The format fields read below span the first 16 bytes of the body, so a shorter chunk or a
      // truncated file is rejected.
      if (size < 16 || body + 16 > bytes.size())
        WaveFail(ecTapiWaveBadFormat, SioLoadStr(ecTapiWaveBadFormat));
      const unsigned char* f = bytes.data() + body;
      format.wFormatTag = static_cast<std::uint16_t>(Le16(f));
      format.nChannels = static_cast<std::uint16_t>(Le16(f + 2));
      format.nSamplesPerSec = Le32(f + 4);
      format.wBitsPerSample = static_cast<std::uint16_t>(Le16(f + 14));
      // Block alignment and byte rate are recomputed from channels and bits rather than read from
      // the file. For example, 2 channels of 16 bits at 8000 Hz give a block of 4 and 32000 bytes
      // a second.
      format.nBlockAlign = static_cast<std::uint16_t>(format.nChannels * format.wBitsPerSample / 8);
      format.nAvgBytesPerSec = format.nSamplesPerSec * format.nBlockAlign;
      haveFormat = true;
    } else if (std::memcmp(c, "data", 4) == 0) {
      dataPos = body;
      // The stated size is clipped to what the file really holds. A "data" chunk claiming 100000
      // bytes with only 5000 after its header yields 5000.
      dataSize = std::min(size, bytes.size() - std::min(body, bytes.size()));
      haveData = true;
    }
    // A chunk larger than the whole file ends the walk, so pos never runs past the buffer through
    // overflow.
    if (size > bytes.size()) break;
    pos = body + size + (size & 1);
  }
  if (!haveFormat || !haveData || !WaveFormatIsPlainPcm(format))
    WaveFail(ecTapiWaveBadFormat, SioLoadStr(ecTapiWaveBadFormat));
  // A partial last frame is dropped. For example, 1001 bytes with a block of 2 play as 1000.
  dataSize -= dataSize % format.nBlockAlign;

  // WAVE_MAPPED is needed when a specific device id is given rather than the mapper.
  const DWORD mapped = device == WAVE_MAPPER ? 0 : WAVE_MAPPED;
  // The format query fails early with the driver's own error text, before any device is opened.
  MMRESULT r = waveOutOpen(nullptr, device, &format, 0, 0, WAVE_FORMAT_QUERY | mapped);
  if (r != MMSYSERR_NOERROR) WaveFail(ecTapiWaveFail, WaveErrorText(r));
  HWAVEOUT handle = 0;
  // Notices go to FHelperWindow as MM_WOM_* messages, which DoWaveMessage handles.
  r = waveOutOpen(&handle, device, &format, FHelperWindow, 0, CALLBACK_WINDOW | mapped);
  // MMSYSERR_NOTENABLED returns quietly and leaves the wave state untouched.
  if (r == MMSYSERR_NOTENABLED) return;  // nothing to play on
  if (r != MMSYSERR_NOERROR) WaveFail(ecTapiWaveFail, WaveErrorText(r));
  FWaveOut = handle;
  FWaveOutOpen = true;
  FWaveFileName = fileName;
  FPlayFormat = format;
  FPlayData.assign(reinterpret_cast<const char*>(bytes.data()) + dataPos,
                   reinterpret_cast<const char*>(bytes.data()) + dataPos + dataSize);
  // Three seconds a buffer, whole frames of every channel.
  const std::size_t bufferSize = static_cast<std::size_t>(format.nBlockAlign) * format.nSamplesPerSec * 3;
  FPlayBuffers[0].assign(bufferSize, 0);
  FPlayBuffers[1].assign(bufferSize, 0);
  FPlayPosition = 0;
  FNextBuffer = 0;
  FPlayClosing = false;
  // Buffer 0 is filled and queued first. QueuePlayBuffer then preloads buffer 1, so the next
  // MM_WOM_DONE can send it straight away.
  LoadPlayBuffer();
  QueuePlayBuffer();
  FWaveState = wsPlaying;
}

// Copies up to one buffer's worth from FPlayData at FPlayPosition into the buffer FNextBuffer
// points at. A position of -1 marks the end, and then nothing is loaded.
void TSioCustomTapiDevice::LoadPlayBuffer() {
  if (FPlayPosition < 0) {
    FLoadedSize = 0;
    return;
  }
  const std::size_t left = FPlayData.size() - static_cast<std::size_t>(FPlayPosition);
  const std::size_t n = std::min(left, FPlayBuffers[FNextBuffer].size());
  std::memcpy(FPlayBuffers[FNextBuffer].data(), FPlayData.data() + FPlayPosition, n);
  FLoadedSize = static_cast<std::uint32_t>(n);
}

// The single FPlayHeader is reused, so only one buffer is in the device at a time while the other
// is loaded ahead. For example, 100000 bytes in 48000-byte buffers are queued as 48000, 48000 and
// 4000. After the third, the position reaches the size and becomes -1.
void TSioCustomTapiDevice::QueuePlayBuffer() {
  FPlayHeader = WAVEHDR{};
  FPlayHeader.lpData = FPlayBuffers[FNextBuffer].data();
  FPlayHeader.dwBufferLength = FLoadedSize;
  MMRESULT r = waveOutPrepareHeader(FWaveOut, &FPlayHeader, sizeof FPlayHeader);
  if (r == MMSYSERR_NOERROR) r = waveOutWrite(FWaveOut, &FPlayHeader, sizeof FPlayHeader);
  if (r != MMSYSERR_NOERROR) {
    // The end mark is set before raising, so a later MM_WOM_DONE closes the device instead of
    // queueing more.
    FPlayPosition = -1;
    WaveFail(ecTapiWaveFail, WaveErrorText(r));
  }
  FPlayPosition += FLoadedSize;
  // The buffers alternate: the one just queued stays untouched while the other is loaded.
  FNextBuffer ^= 1;
  if (static_cast<std::size_t>(FPlayPosition) < FPlayData.size())
    LoadPlayBuffer();
  else
    FPlayPosition = -1;
}

// Marks the end and resets the output. The reset hands the queued buffer back through MM_WOM_DONE,
// which then closes the device and goes idle.
void TSioCustomTapiDevice::StopWaveFile() {
  if (FWaveState != wsPlaying || !FWaveOutOpen) return;
  FPlayPosition = -1;
  waveOutReset(FWaveOut);
}

// Closes the output immediately, without the MM_WOM_DONE path, and leaves FWaveState as it is.
void TSioCustomTapiDevice::FreePlayBuffers() {
  if (FWaveOutOpen) {
    waveOutReset(FWaveOut);
    waveOutClose(FWaveOut);
    FWaveOutOpen = false;
  }
  FPlayBuffers[0].clear();
  FPlayBuffers[1].clear();
  FPlayData.clear();
}

// ---------------------------------------------------------------------------------------
// Recording
// ---------------------------------------------------------------------------------------

void TSioCustomTapiDevice::SetRecordingParams(std::uint8_t channels, std::uint32_t sampleRate,
                                              std::uint8_t bitsPerSample) {
  // These values are only stored here. StartWaveRecord checks them when it builds the format.
  FChannels = channels;
  FSampleRate = sampleRate;
  FBitsPerSample = bitsPerSample;
}

void TSioCustomTapiDevice::StartWaveRecord() {
  // Opens the line first when there is no call yet, because WaveDeviceId below needs one.
  if (FCall == 0) SetOpen(true);
  if (FWaveState == wsPlaying || FWaveState == wsRecording)
    WaveFail(ecTapiWaveDeviceInUse, SioLoadStr(ecTapiWaveDeviceInUse));
  // A finished but unsaved recording is discarded together with its temporary file.
  if (FWaveState == wsData) {
    // The earlier recording that was never saved goes.
    if (!FTempFileName.empty()) ::unlink(FTempFileName.c_str());
    FTempFileName.clear();
    FWaveState = wsIdle;
  }
  WAVEFORMATEX format{};
  format.wFormatTag = WAVE_FORMAT_PCM;
  format.nChannels = FChannels;
  format.nSamplesPerSec = FSampleRate;
  format.wBitsPerSample = FBitsPerSample;
  // For example, 1 channel at 8000 Hz and 8 bits gives a block of 1 and 8000 bytes a second. Each
  // buffer below therefore holds exactly one second.
  format.nBlockAlign = static_cast<std::uint16_t>(FChannels * FBitsPerSample / 8);
  format.nAvgBytesPerSec = FSampleRate * format.nBlockAlign;
  if (!WaveFormatIsPlainPcm(format)) WaveFail(ecTapiWaveBadFormat, SioLoadStr(ecTapiWaveBadFormat));
  const UINT device = WaveDeviceId();
  HWAVEIN in = 0;
  MMRESULT r = waveInOpen(&in, device, &format, FHelperWindow, 0, CALLBACK_WINDOW);
  if (r != MMSYSERR_NOERROR) WaveFail(ecTapiWaveFail, WaveErrorText(r));
  FWaveIn = in;
  FWaveInOpen = true;
  // The monitor is a second output on the default device with the same format, so the caller's
  // voice can be heard while it is recorded. If it fails, the input is closed before raising.
  if (FMonitorRecording) {
    HWAVEOUT out = 0;
    r = waveOutOpen(&out, WAVE_MAPPER, &format, FHelperWindow, 0, CALLBACK_WINDOW);
    if (r != MMSYSERR_NOERROR) {
      waveInClose(FWaveIn);
      FWaveInOpen = false;
      WaveFail(ecTapiWaveFail, WaveErrorText(r));
    }
    FMonitorOut = out;
    FMonitorOpen = true;
  }
  // Two buffers of one second each: every channel's samples.
  const std::size_t second = static_cast<std::size_t>(format.nAvgBytesPerSec);
  FRecordBuffers[0].assign(second, 0);
  FRecordBuffers[1].assign(second, 0);
  FActiveBuffer = 0;
  FTotalRecorded = 0;
  FLastBytes = 0;
  FSilentSeconds = 0;
  FRecordFormat = format;

  // mkstemp creates the file and replaces the trailing XXXXXX. The name is kept so SaveWaveFile
  // can copy it and later recordings can delete it.
  std::string name = (std::filesystem::temp_directory_path() / "~APXXXXXX").string();
  const int fd = ::mkstemp(name.data());
  if (fd < 0) {
    FreeRecordBuffers();
    WaveFail(ecTapiWaveFail, SioLoadStr(ecTapiWaveFail));
  }
  FRecordFile = fd;
  FTempFileName = name;
  // A header with zero sizes reserves its 46 bytes. FinishRecording rewrites it at offset 0 once
  // the total is known.
  const std::string header = WaveHeader(format, 0);
  if (::write(fd, header.data(), header.size()) != static_cast<ssize_t>(header.size())) {
    FreeRecordBuffers();
    WaveFail(ecTapiWaveWriteError, "MMIO Write Error");
  }
  // Only one buffer is queued at a time. RecordBufferFilled queues the other one each time a
  // buffer comes back.
  FRecordHeader = WAVEHDR{};
  FRecordHeader.lpData = FRecordBuffers[0].data();
  FRecordHeader.dwBufferLength = static_cast<DWORD>(second);
  r = waveInPrepareHeader(FWaveIn, &FRecordHeader, sizeof FRecordHeader);
  if (r == MMSYSERR_NOERROR) r = waveInAddBuffer(FWaveIn, &FRecordHeader, sizeof FRecordHeader);
  if (r == MMSYSERR_NOERROR) r = waveInStart(FWaveIn);
  if (r != MMSYSERR_NOERROR) {
    FreeRecordBuffers();
    WaveFail(ecTapiWaveFail, WaveErrorText(r));
  }
  FWaveState = wsRecording;
}

// Stopping makes the driver return the current buffer short. RecordBufferFilled sees the short
// count and calls FinishRecording.
void TSioCustomTapiDevice::StopWaveRecord() {
  if (FWaveState != wsRecording || !FWaveInOpen) return;
  // The buffer being filled comes back short and ends the recording.
  waveInStop(FWaveIn);
  waveInReset(FWaveIn);
}

void TSioCustomTapiDevice::RecordBufferFilled(WAVEHDR* header) {
  // Buffers that are not the current header, or that arrive after recording ended, are ignored.
  if (FWaveState != wsRecording || header != &FRecordHeader) return;
  waveInUnprepareHeader(FWaveIn, header, sizeof *header);
  const std::uint32_t bytes = header->dwBytesRecorded;
  // The cap in bytes is byte rate times FMaxMessageLength. For example, at 8000 bytes a second and
  // 60, the cap is 480000. If 476000 are already recorded and 8000 arrive, only 4000 are kept and
  // the recording finishes.
  const std::uint64_t limit = static_cast<std::uint64_t>(FRecordFormat.nAvgBytesPerSec) *
                              static_cast<std::uint64_t>(FMaxMessageLength);
  std::uint32_t keep = bytes;
  if (FTotalRecorded + keep > limit)
    keep = static_cast<std::uint32_t>(limit - std::min(limit, FTotalRecorded));
  FTotalRecorded += keep;
  FLastBytes = keep;
  // On a failed write, every device and the file descriptor are closed, the state goes idle, and
  // the error is raised.
  if (keep > 0 && ::write(FRecordFile, header->lpData, keep) != static_cast<ssize_t>(keep)) {
    FreeRecordBuffers();
    FWaveState = wsIdle;
    WaveFail(ecTapiWaveWriteError, "MMIO Write Error");
  }
  // The recording ends when the cap is reached or the driver returned fewer bytes than the buffer
  // holds.
  if (FTotalRecorded >= limit || bytes < header->dwBufferLength) {
    FinishRecording();
    return;
  }
  // The audio is copied to FMonitorBuffer so the input buffer can be reused. If the previous
  // monitor buffer is still queued, this second is not monitored, though it is still written to
  // the file.
  if (FMonitorOpen && keep > 0 && !(FMonitorHeader.dwFlags & WHDR_INQUEUE)) {
    FMonitorBuffer.assign(header->lpData, header->lpData + keep);
    FMonitorHeader = WAVEHDR{};
    FMonitorHeader.lpData = FMonitorBuffer.data();
    FMonitorHeader.dwBufferLength = keep;
    if (waveOutPrepareHeader(FMonitorOut, &FMonitorHeader, sizeof FMonitorHeader) == MMSYSERR_NOERROR)
      waveOutWrite(FMonitorOut, &FMonitorHeader, sizeof FMonitorHeader);
  }
  // Loudness must be taken here, before FRecordHeader is reset. The header pointer is
  // &FRecordHeader, so lpData changes below.
  const std::uint32_t loud = Loudness(header->lpData, keep, FRecordFormat.wBitsPerSample);
  FActiveBuffer ^= 1;
  FRecordHeader = WAVEHDR{};
  FRecordHeader.lpData = FRecordBuffers[FActiveBuffer].data();
  FRecordHeader.dwBufferLength = static_cast<DWORD>(FRecordBuffers[FActiveBuffer].size());
  MMRESULT r = waveInPrepareHeader(FWaveIn, &FRecordHeader, sizeof FRecordHeader);
  if (r == MMSYSERR_NOERROR) r = waveInAddBuffer(FWaveIn, &FRecordHeader, sizeof FRecordHeader);
  // If the next buffer cannot be queued, what was recorded so far is saved as a finished recording
  // before the error is raised.
  if (r != MMSYSERR_NOERROR) {
    FinishRecording();
    WaveFail(ecTapiWaveFail, WaveErrorText(r));
  }
  // A trim time of zero switches silence detection off.
  if (FTrimSeconds == 0) return;
  // Silence: seconds in a row of this recording whose average stays under the threshold.
  if (loud < FSilenceThreshold)
    ++FSilentSeconds;
  else
    FSilentSeconds = 0;
  // Each buffer is one second, so this counts seconds. A trim of 4 needs 3 quiet seconds in a row;
  // a trim of 1 or 2 needs 1.
  const std::uint32_t needed = std::max<std::uint32_t>(1, FTrimSeconds - 1u);
  if (FSilentSeconds < needed) return;
  FSilentSeconds = 0;
  // By default silence both stops recording and hangs up. The handler may clear either flag, and
  // if Fire reports false nothing more happens.
  bool stop = true, hangup = true;
  if (FOnTapiWaveSilence && !Fire([&] { FOnTapiWaveSilence(this, stop, hangup); })) return;
  // The stop completes later, through the short buffer, in FinishRecording.
  if (stop) StopWaveRecord();
  if (hangup) CancelCall();
}

// Closes input and monitor, writes the true sizes into the header, and closes the file. On success
// the state becomes wsData and waDataReady is reported. The temporary file then waits for
// SaveWaveFile.
void TSioCustomTapiDevice::FinishRecording() {
  if (FWaveInOpen) {
    waveInReset(FWaveIn);
    waveInClose(FWaveIn);
    FWaveInOpen = false;
  }
  if (FMonitorOpen) {
    waveOutReset(FMonitorOut);
    waveOutClose(FMonitorOut);
    FMonitorOpen = false;
  }
  bool ok = FRecordFile >= 0;
  if (ok) {
    const std::string header = WaveHeader(FRecordFormat, static_cast<std::uint32_t>(FTotalRecorded));
    // pwrite writes at offset 0 without moving the file position. The data size is stored as 32
    // bits, as the RIFF fields require.
    ok = ::pwrite(FRecordFile, header.data(), header.size(), 0) == static_cast<ssize_t>(header.size());
    // close runs even when pwrite failed, so the descriptor is always released. Both steps must
    // succeed for ok.
    ok = ::close(FRecordFile) == 0 && ok;
    FRecordFile = -1;
  }
  FRecordBuffers[0].clear();
  FRecordBuffers[1].clear();
  if (!ok) {
    FWaveState = wsIdle;
    WaveFail(ecTapiWaveWriteError, "MMIO Write Error");
  }
  FWaveState = wsData;
  if (FOnTapiWaveNotify) Fire([this] { FOnTapiWaveNotify(this, waDataReady); });
}

// Cleanup for error paths. It neither rewrites the header, deletes the temporary file, nor changes
// FWaveState.
void TSioCustomTapiDevice::FreeRecordBuffers() {
  if (FWaveInOpen) {
    waveInReset(FWaveIn);
    waveInClose(FWaveIn);
    FWaveInOpen = false;
  }
  if (FMonitorOpen) {
    waveOutReset(FMonitorOut);
    waveOutClose(FMonitorOut);
    FMonitorOpen = false;
  }
  if (FRecordFile >= 0) {
    ::close(FRecordFile);
    FRecordFile = -1;
  }
  FRecordBuffers[0].clear();
  FRecordBuffers[1].clear();
}

void TSioCustomTapiDevice::SaveWaveFile(const std::string& fileName, bool overwrite) {
  // Only a finished recording (wsData) can be saved. An existing target is refused unless
  // overwrite is set.
  if (FWaveState == wsRecording) WaveFail(ecTapiWaveDeviceInUse, SioLoadStr(ecTapiWaveDeviceInUse));
  if (FWaveState != wsData) WaveFail(ecTapiNoWaveData, SioLoadStr(ecTapiNoWaveData));
  std::error_code ec;
  if (std::filesystem::exists(fileName, ec) && !overwrite)
    WaveFail(ecTapiWaveFileExists, SioLoadStr(ecTapiWaveFileExists));
  // The copy always overwrites, since the existence check above has already enforced the caller's
  // choice.
  std::filesystem::copy_file(FTempFileName, fileName, std::filesystem::copy_options::overwrite_existing, ec);
  // If the copy fails, the state stays wsData and the temporary file is kept, so saving can be
  // retried.
  if (ec) WaveFail(ecTapiWaveFail, SioLoadStr(ecTapiWaveFail));
  ::unlink(FTempFileName.c_str());
  FTempFileName.clear();
  FWaveFileName = fileName;
  FWaveState = wsIdle;
}

// ---------------------------------------------------------------------------------------
// Wave notices, DTMF, voice to data
// ---------------------------------------------------------------------------------------

void TSioCustomTapiDevice::DoWaveMessage(UINT msg, WPARAM wParam, LPARAM lParam) {
  // wParam carries the device handle. For the DONE and DATA notices, lParam points at the returned
  // buffer header.
  auto* header = reinterpret_cast<WAVEHDR*>(lParam);
  switch (msg) {
    case MM_WOM_OPEN:
      if (wParam == FWaveOut && FOnTapiWaveNotify) Fire([this] { FOnTapiWaveNotify(this, waPlayOpen); });
      break;
    case MM_WOM_DONE:
      // Notices for other handles, or for headers other than FPlayHeader, are skipped.
      if (!FWaveOutOpen || wParam != FWaveOut || header != &FPlayHeader) break;  // the monitor's buffer
      waveOutUnprepareHeader(FWaveOut, header, sizeof *header);
      // Closing happens once the end is marked, whether by reaching the end of the data or by
      // StopWaveFile; otherwise the preloaded buffer is queued.
      if (FPlayPosition == -1 || FPlayClosing) {
        FPlayClosing = true;
        waveOutClose(FWaveOut);
        FWaveOutOpen = false;
        FWaveState = wsIdle;
        FPlayBuffers[0].clear();
        FPlayBuffers[1].clear();
        FPlayData.clear();
        if (FOnTapiWaveNotify) Fire([this] { FOnTapiWaveNotify(this, waPlayDone); });
      } else {
        QueuePlayBuffer();
      }
      break;
    case MM_WOM_CLOSE:
      if (wParam != FWaveOut) break;  // the monitor's device
      // A close during play-back returns the state to idle before waPlayClose is reported.
      if (FWaveState == wsPlaying) FWaveState = wsIdle;
      if (FOnTapiWaveNotify) Fire([this] { FOnTapiWaveNotify(this, waPlayClose); });
      break;
    case MM_WIM_OPEN:
      if (wParam == FWaveIn && FOnTapiWaveNotify) Fire([this] { FOnTapiWaveNotify(this, waRecordOpen); });
      break;
    case MM_WIM_DATA:
      // Only the recording input's buffers reach RecordBufferFilled.
      if (wParam == FWaveIn) RecordBufferFilled(header);
      break;
    case MM_WIM_CLOSE:
      if (wParam == FWaveIn && FOnTapiWaveNotify) Fire([this] { FOnTapiWaveNotify(this, waRecordClose); });
      break;
    default:
      break;
  }
}

void TSioCustomTapiDevice::MonitorDTMF() {
  // Asks the line to report DTMF digits of the current call. A failure raises only when no
  // FOnTapiDTMF handler is set.
  const LONG r = tuLineMonitorDigits(FCall, LINEDIGITMODE_DTMF);
  if (r != 0 && !FOnTapiDTMF) RaiseSioException(ecTapiVoiceNotSupported);
}

// Returns true for ignored input, otherwise the result of Fire. NUL and space never reach the
// handler.
bool TSioCustomTapiDevice::DigitEvent(char digit) {
  if (digit == '\0' || digit == ' ') return true;
  if (FInterruptWave) StopWaveFile();
  // Without FInterruptWave, digits that arrive during play-back are dropped.
  if ((FInterruptWave || FWaveState != wsPlaying) && FOnTapiDTMF)
    return Fire([&] { FOnTapiDTMF(this, digit, 0); });
  return true;
}

// Switches an automated-voice call to data. It does nothing without voice enabled, without a call,
// or when the call's media mode lacks automated voice.
void TSioCustomTapiDevice::AutomatedVoicetoComms() {
  if (!FEnableVoice || FCall == 0) return;
  UpdateCallInfo(FCall);
  if (!FCallInfo || (FCallInfo->dwMediaMode & LINEMEDIAMODE_AUTOMATEDVOICE) == 0) return;
  // A positive result is an asynchronous request id. The wait for its reply ends early if the
  // device is destroyed; any other result goes to CheckTapi.
  const LONG r = tuLineSetCallParams(FCall, LINEBEARERMODE_PASSTHROUGH, 1200, 115200, nullptr);
  if (r > 0) {
    const TSioLife::TWatch alive = FLife.Watch();
    WaitForReply(r);
    if (!alive) return;
  } else {
    CheckTapi(r);
  }
  // Data modem and G3 fax media modes are allowed before the port is opened for data transfer.
  if (tuLineSetMediaMode(FCall, LINEMEDIAMODE_UNKNOWN | LINEMEDIAMODE_DATAMODEM | LINEMEDIAMODE_G3FAX) != 0)
    RaiseSioException(ecTapiVoiceNotSupported);
  OpenTapiPort();
}
