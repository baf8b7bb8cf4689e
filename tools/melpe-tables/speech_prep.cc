// Turns a spoken WAV file (16-bit mono PCM at any rate) into 8000 Hz
// 16-bit mono raw samples, optionally mixed with white or brown noise at a
// given signal-to-noise ratio from a fixed seed, optionally cut to a length.
// The output is written to a temporary name and renamed into place.
//
// Usage: melpe-speech-prep <in.wav> <out.raw> [--noise white|brown --snr DB --seed N] [--seconds S]

#include <samplerate.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/regular_file.h"

namespace {

// The result is false on every call, so readWav can return it directly and main can write
// `fail(...) ? 0 : 1`, which prints the message and yields the second number: 2 for bad arguments,
// 1 for failed files or resampling.
bool fail(const std::string& message) {
  std::fprintf(stderr, "melpe-speech-prep: %s\n", message.c_str());
  return false;
}

// The top byte is widened to unsigned first, because a byte promotes to int and shifting 128 or
// more left by 24 would not fit in one.
uint32_t le32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t{p[3]} << 24); }
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// Loads the whole file, then walks its chunks until the first data chunk, appending samples scaled
// to [-1, 1). Chunks other than "fmt " and "data" are skipped.
bool readWav(const char* path, std::vector<float>& samples, int& rate) {
  RegularFileOpen opened;
  FILE* f = platformOpenRegularFileStream(path, RegularFileAccess::read, &opened);
  const std::string reason = opened.reason();
  if (f == nullptr) return fail(std::string("cannot open ") + path + ": " + reason);
  std::vector<uint8_t> bytes;
  uint8_t buffer[65536];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) bytes.insert(bytes.end(), buffer, buffer + n);
  std::fclose(f);
  if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 || std::memcmp(bytes.data() + 8, "WAVE", 4) != 0)
    return fail(std::string(path) + " is not a WAV file");
  size_t at = 12;
  int channels = 0, bits = 0;
  rate = 0;
  while (at + 8 <= bytes.size()) {
    const uint32_t size = le32(bytes.data() + at + 4);
    const uint8_t* body = bytes.data() + at + 8;
    // espeak-ng streams its output and leaves the data size at its maximum.
    const size_t available = std::min<size_t>(size, bytes.size() - at - 8);
    if (std::memcmp(bytes.data() + at, "fmt ", 4) == 0 && available >= 16) {
      channels = le16(body + 2);
      rate = static_cast<int>(le32(body + 4));
      bits = le16(body + 14);
    } else if (std::memcmp(bytes.data() + at, "data", 4) == 0) {
      // With no format chunk seen yet, channels is still 0, so a data chunk that comes first is
      // refused here too.
      if (channels != 1 || bits != 16 || rate <= 0) return fail(std::string(path) + ": only 16-bit mono PCM is read");
      // The bound i + 1 leaves out an odd last byte, which is half a sample.
      for (size_t i = 0; i + 1 < available; i += 2)
        samples.push_back(static_cast<int16_t>(le16(body + i)) / 32768.0f);
      return true;
    }
    // Chunks are padded to an even length: a 5-byte body advances by 8 + 5 + 1 = 14. As available
    // is capped at the bytes left, a huge declared size ends the loop instead of running past the
    // buffer.
    at += 8 + available + (available & 1);
  }
  return fail(std::string(path) + " has no data chunk");
}

// Fixed-seed generator, the same on every machine.
struct Random {
  uint64_t state;
  double uniform() {
    // Unsigned arithmetic wraps modulo 2^64, which the generator relies on.
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    // The top 53 bits divided by 2^53 fit a double exactly and give a value in [0, 1).
    return static_cast<double>(state >> 11) / 9007199254740992.0;
  }
  // Box-Muller transform, using two uniform draws per value. The 1e-12 keeps the logarithm away
  // from zero.
  double gaussian() {
    const double u = uniform() + 1e-12, v = uniform();
    return std::sqrt(-2.0 * std::log(u)) * std::cos(6.283185307179586 * v);
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: melpe-speech-prep <in.wav> <out.raw> [--noise white|brown --snr DB --seed N] [--seconds S]\n");
    return 2;
  }
  std::string noise;
  double snr = 20, seconds = 0;
  uint64_t seed = 1;
  for (int i = 3; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    if (key == "--noise") noise = argv[i + 1];
    else if (key == "--snr") snr = std::atof(argv[i + 1]);
    else if (key == "--seed") seed = std::strtoull(argv[i + 1], nullptr, 10);
    else if (key == "--seconds") seconds = std::atof(argv[i + 1]);
    else return fail("unknown option " + key) ? 0 : 2;
  }
  std::vector<float> in;
  int rate = 0;
  if (!readWav(argv[1], in, rate)) return 1;
  const double ratio = 8000.0 / rate;
  // The 16 extra samples leave room for rounding: one second at 16000 Hz gives 8000 + 16.
  std::vector<float> out(static_cast<size_t>(in.size() * ratio) + 16);
  SRC_DATA data{};
  data.data_in = in.data();
  data.input_frames = static_cast<long>(in.size());
  data.data_out = out.data();
  data.output_frames = static_cast<long>(out.size());
  data.src_ratio = ratio;
  const int error = src_simple(&data, SRC_SINC_BEST_QUALITY, 1);
  if (error != 0) return fail(std::string("resampling failed: ") + src_strerror(error)) ? 0 : 1;
  out.resize(static_cast<size_t>(data.output_frames_gen));
  // Cutting comes before mixing, so the signal power below is measured over the kept part only.
  if (seconds > 0 && out.size() > seconds * 8000) out.resize(static_cast<size_t>(seconds * 8000));

  if (!noise.empty()) {
    if (noise != "white" && noise != "brown") return fail("noise is white or brown") ? 0 : 2;
    Random random{seed};
    std::vector<double> n(out.size());
    double brown = 0;
    for (double& v : n) {
      const double g = random.gaussian();
      // A leaky sum: the 0.98 decay keeps the brown noise from drifting without bound.
      brown = 0.98 * brown + g;
      v = noise == "white" ? g : brown;
    }
    double signalPower = 0, noisePower = 0;
    for (size_t i = 0; i < out.size(); ++i) {
      signalPower += double{out[i]} * out[i];
      noisePower += n[i] * n[i];
    }
    // Silent or empty input has no power to set a ratio against, so it stays without noise.
    if (noisePower > 0 && signalPower > 0) {
      // At 20 dB the noise power becomes a hundredth of the signal's; with equal powers the gain
      // is sqrt(1 / 100) = 0.1.
      const double gain = std::sqrt(signalPower / noisePower / std::pow(10.0, snr / 10.0));
      for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<float>(out[i] + gain * n[i]);
    }
  }

  const std::string path = argv[2];
  const std::string tmp = path + ".tmp";
  RegularFileOpen opened;
  FILE* f = platformOpenRegularFileStream(tmp.c_str(), RegularFileAccess::writeTruncate, &opened);
  const std::string reason = opened.reason();
  if (f == nullptr) return fail("cannot write " + tmp + ": " + reason) ? 0 : 1;
  for (float v : out) {
    // Clamping happens before the conversion, so a mixed sample of 1.0 or more becomes 32767
    // instead of wrapping to a negative value.
    const long s = std::lrint(std::max(-32768.0f, std::min(32767.0f, v * 32768.0f)));
    const uint8_t b[2] = {static_cast<uint8_t>(s & 0xFF), static_cast<uint8_t>((s >> 8) & 0xFF)};
    std::fwrite(b, 1, 2, f);
  }
  // Closing flushes the buffered samples, so it has to succeed before the rename puts the file
  // under its final name.
  if (std::fclose(f) != 0 || std::rename(tmp.c_str(), path.c_str()) != 0) {
    std::remove(tmp.c_str());
    return fail("cannot replace " + path) ? 0 : 1;
  }
  return 0;
}
