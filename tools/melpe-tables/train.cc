// Trains the speech coder's 2400, 1200 and 600 bit/s codebooks from the analysis
// records that melpe-analysis-dump writes (the noise pre-processor runs in
// front of that analysis, as in the encoder), and writes them as data files
// for melpe::Tables. Every codebook keeps the vectors the coder's format
// fixes at its start; the rest is trained by LBG: splitting from the
// (weighted) centroid, then k-means, empty cells re-seeded from the worst
// cell. Stage codebooks are trained on the residual the previous stages
// leave, under the LSF quantiser's perceptual weights. Everything is
// deterministic, so a second run writes the same bytes.
//
// Usage: melpe-train <analysis dir> <held-out analysis dir> <tables dir>
//   <analysis dir>/{2400,1200,600}/*.bin are the training records,
//   <held-out analysis dir>/{2400,1200,600}.bin the held-out ones.
// Prints each table's training and held-out distortion.

#include <dirent.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "melpe/fixed_point.h"
#include "melpe/lpc.h"
#include "melpe/quantise.h"
#include "melpe/superframe_600.h"
#include "melpe/tables.h"
#include "envelope_distortion.h"
#include "platform/regular_file.h"

namespace {

constexpr int kRefinePasses = 12;

using Vec = std::vector<double>;

// One analysed frame: the parameter record and the analysis predictor.
struct Frame {
  int16_t pitch;
  int16_t lsf[10];
  int16_t gain[2];
  int16_t bpvc[5];
  int16_t fsMag[10];
  int16_t lpc[10];
  bool voiced() const { return bpvc[0] >= 9831; }
};

// The frames of one file, in order.
using Track = std::vector<Frame>;

std::vector<int16_t> readShorts(const std::string& path) {
  std::vector<int16_t> v;
  RegularFileOpen opened;
  FILE* f = platformOpenRegularFileStream(path.c_str(), RegularFileAccess::read, &opened);
  const std::string reason = opened.reason();
  if (f == nullptr) {
    std::fprintf(stderr, "melpe-train: cannot open %s: %s\n", path.c_str(), reason.c_str());
    std::exit(1);
  }
  uint8_t b[2];
  while (std::fread(b, 1, 2, f) == 2) v.push_back(static_cast<int16_t>(b[0] | (b[1] << 8)));
  std::fclose(f);
  return v;
}

Track readTrack(const std::string& path, int rate) {
  const std::vector<int16_t> v = readShorts(path);
  const size_t stride = rate == 2400 ? 40 : rate == 1200 ? 40 + 2 * (6 + 8 + 8) : 40 + 2 * (6 + 10 + 10);
  Track t;
  for (size_t at = 0; at + stride <= v.size(); at += stride) {
    const int16_t* r = &v[at];
    Frame f;
    f.pitch = r[0];
    std::copy(r + 1, r + 11, f.lsf);
    std::copy(r + 11, r + 13, f.gain);
    std::copy(r + 14, r + 19, f.bpvc);
    std::copy(r + 20, r + 30, f.fsMag);
    std::copy(r + 30, r + 40, f.lpc);
    t.push_back(f);
  }
  return t;
}

std::vector<Track> readTracks(const std::string& dir, int rate) {
  std::vector<std::string> names;
  const std::string path = dir + "/" + std::to_string(rate);
  DIR* d = opendir(path.c_str());
  if (d == nullptr) {
    std::fprintf(stderr, "melpe-train: cannot read %s\n", path.c_str());
    std::exit(1);
  }
  while (dirent* e = readdir(d)) {
    const std::string n = e->d_name;
    if (n.size() > 4 && n.compare(n.size() - 4, 4, ".bin") == 0) names.push_back(n);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  std::vector<Track> tracks;
  for (const std::string& n : names) tracks.push_back(readTrack(path + "/" + n, rate));
  return tracks;
}

// Training vectors with per-element weights (0 = element ignored).
struct Data {
  int dim = 0;
  std::vector<Vec> x;
  std::vector<Vec> w;
  void add(const Vec& v, const Vec& weight) {
    x.push_back(v);
    w.push_back(weight);
  }
};

double distance(const Vec& x, const Vec& w, const double* c) {
  double d = 0;
  for (size_t i = 0; i < x.size(); ++i) d += w[i] * (x[i] - c[i]) * (x[i] - c[i]);
  return d;
}

// Codebook: k vectors of dim values, row-major.
struct Book {
  int dim = 0;
  int size = 0;
  Vec c;
  const double* row(int k) const { return &c[static_cast<size_t>(k) * dim]; }
  double* row(int k) { return &c[static_cast<size_t>(k) * dim]; }
};

int nearest(const Book& b, const Vec& x, const Vec& w, double* best = nullptr) {
  int bi = 0;
  double bd = 1e300;
  for (int k = 0; k < b.size; ++k) {
    const double d = distance(x, w, b.row(k));
    if (d < bd) {
      bd = d;
      bi = k;
    }
  }
  if (best != nullptr) *best = bd;
  return bi;
}

double meanDistortion(const Book& b, const Data& data) {
  if (data.x.empty()) return 0;
  double sum = 0;
  for (size_t n = 0; n < data.x.size(); ++n) {
    double d = 0;
    nearest(b, data.x[n], data.w[n], &d);
    sum += d;
  }
  return sum / data.x.size();
}

// k-means over the free vectors (the first `fixed` stay); returns the
// assignment.
void lloyd(Book& b, int fixed, const Data& data, int iterations) {
  const size_t n = data.x.size();
  std::vector<int> cell(n);
  for (int it = 0; it < iterations; ++it) {
    Vec num(b.c.size(), 0), den(b.c.size(), 0), cellDist(b.size, 0);
    std::vector<int> count(b.size, 0);
    for (size_t i = 0; i < n; ++i) {
      double d = 0;
      const int k = nearest(b, data.x[i], data.w[i], &d);
      cell[i] = k;
      cellDist[k] += d;
      ++count[k];
      for (int j = 0; j < b.dim; ++j) {
        num[k * b.dim + j] += data.w[i][j] * data.x[i][j];
        den[k * b.dim + j] += data.w[i][j];
      }
    }
    for (int k = fixed; k < b.size; ++k)
      for (int j = 0; j < b.dim; ++j)
        if (den[k * b.dim + j] > 0) b.row(k)[j] = num[k * b.dim + j] / den[k * b.dim + j];
    // Empty cells take a nudged copy of the cell with the largest distortion.
    for (int k = fixed; k < b.size; ++k) {
      if (count[k] > 0) continue;
      const int worst = static_cast<int>(std::max_element(cellDist.begin(), cellDist.end()) - cellDist.begin());
      for (int j = 0; j < b.dim; ++j) b.row(k)[j] = b.row(worst)[j] + ((j & 1) ? 3.0 : -3.0);
      cellDist[worst] /= 2;
    }
  }
}

// LBG with splitting: the given vectors first, then size - given trained.
Book train(const Data& data, int size, const std::vector<Vec>& given, int dim) {
  Book b;
  b.dim = dim;
  const int fixed = static_cast<int>(given.size());
  for (const Vec& g : given) b.c.insert(b.c.end(), g.begin(), g.end());
  // The weighted centroid of all the data, and the spread for splitting.
  Vec num(dim, 0), den(dim, 0), sq(dim, 0);
  for (size_t i = 0; i < data.x.size(); ++i)
    for (int j = 0; j < dim; ++j) {
      num[j] += data.w[i][j] * data.x[i][j];
      sq[j] += data.w[i][j] * data.x[i][j] * data.x[i][j];
      den[j] += data.w[i][j];
    }
  Vec centre(dim, 0), spread(dim, 1);
  for (int j = 0; j < dim; ++j) {
    if (den[j] <= 0) continue;
    centre[j] = num[j] / den[j];
    spread[j] = std::sqrt(std::max(1.0, sq[j] / den[j] - centre[j] * centre[j]));
  }
  b.c.insert(b.c.end(), centre.begin(), centre.end());
  b.size = fixed + 1;
  while (b.size < size) {
    const int free = b.size - fixed;
    const int split = std::min(free, size - b.size);
    for (int k = 0; k < split; ++k) {
      Vec moved(b.row(fixed + k), b.row(fixed + k) + dim);
      for (int j = 0; j < dim; ++j) {
        const double e = 0.01 * spread[j] * (((j + k) & 1) ? 1 : -1);
        b.row(fixed + k)[j] = moved[j] + e;
        moved[j] -= e;
      }
      b.c.insert(b.c.end(), moved.begin(), moved.end());
      ++b.size;
    }
    lloyd(b, fixed, data, b.size == size ? 25 : 6);
  }
  if (b.size == fixed + 1 && size == fixed + 1) lloyd(b, fixed, data, 25);
  return b;
}

// Residual of each vector after its nearest codevector.
Data residual(const Data& data, const Book& b) {
  Data r;
  r.dim = data.dim;
  for (size_t i = 0; i < data.x.size(); ++i) {
    const int k = nearest(b, data.x[i], data.w[i]);
    Vec v(data.dim);
    for (int j = 0; j < data.dim; ++j) v[j] = data.x[i][j] - b.row(k)[j];
    r.add(v, data.w[i]);
  }
  return r;
}

Vec fromShorts(const int16_t* v, int n) { return Vec(v, v + n); }

int16_t clampRound(double v, int lo, int hi) {
  const long r = std::lround(v);
  return static_cast<int16_t>(std::max<long>(lo, std::min<long>(hi, r)));
}

// Rounds a trained book to int16 in [lo, hi]; the given rows are exact.
std::vector<int16_t> quantised(const Book& b, int lo, int hi) {
  std::vector<int16_t> out(b.c.size());
  for (size_t i = 0; i < b.c.size(); ++i) out[i] = clampRound(b.c[i], lo, hi);
  return out;
}

Book asBook(const std::vector<int16_t>& v, int dim) {
  Book b;
  b.dim = dim;
  b.size = static_cast<int>(v.size()) / dim;
  b.c.assign(v.begin(), v.end());
  return b;
}

void writeTable(const std::string& dir, const std::string& name, const std::vector<int16_t>& v, int dim) {
  const std::string path = dir + "/" + name;
  const std::string tmp = path + ".tmp";
  RegularFileOpen opened;
  FILE* f = platformOpenRegularFileStream(tmp.c_str(), RegularFileAccess::writeTruncate, &opened);
  const std::string reason = opened.reason();
  bool ok = f != nullptr;
  if (ok) {
    std::fprintf(f, "// Generated by tools/melpe-tables/remake.sh; do not edit.\n");
    for (size_t i = 0; i < v.size(); i += dim) {
      for (int j = 0; j < dim; ++j) std::fprintf(f, "%s%d,", j ? " " : "", v[i + j]);
      std::fprintf(f, "\n");
    }
    ok = std::fclose(f) == 0;
  }
  if (!ok || std::rename(tmp.c_str(), path.c_str()) != 0) {
    std::fprintf(stderr, "melpe-train: cannot write %s\n", path.c_str());
    std::remove(tmp.c_str());
    std::exit(1);
  }
}

Vec weightsOf(const int16_t lsf[10], const int16_t lpc[10], double scale = 1.0) {
  int16_t w[10];
  melpe::lsfWeights(w, lsf, lpc);
  Vec v(10);
  for (int i = 0; i < 10; ++i) v[i] = scale * w[i] / 2048.0;
  return v;
}

Vec weightsFromLsf(const int16_t lsf[10], double scale = 1.0) {
  int16_t copy[10], lpc[10];
  std::copy(lsf, lsf + 10, copy);
  melpe::lsfToLpc(copy, lpc);
  return weightsOf(lsf, lpc, scale);
}

void mBest(const Vec& t, const Vec& w, const std::vector<Book>& stages, int* chosen);

// The 2400 bit/s LSF quantiser over in-memory stage books: an M-best
// search (8 paths) in the weighted domain, then the coder's reconstruction
// and spacing; the spectral distortion against the analysis LSFs.
void lsf2400Distortion(const Frame& f, const std::vector<Book>& stages, double* full, double* low) {
  int16_t w16[10];
  melpe::lsfWeights(w16, f.lsf, f.lpc);
  Vec w(10), t(10);
  for (int i = 0; i < 10; ++i) {
    w[i] = w16[i];
    t[i] = std::max(-32768, std::min(32767, 4 * (f.lsf[i] - melpe::Tables::lsfMean[i])));
  }
  int idx[4];
  mBest(t, w, stages, idx);
  int16_t q[10];
  for (int i = 0; i < 10; ++i) {
    int v = melpe::Tables::lsfMean[i];
    for (size_t s = 0; s < stages.size(); ++s) v += static_cast<int>(stages[s].row(idx[s])[i]) >> 2;
    q[i] = static_cast<int16_t>(std::max(0, std::min(32767, v)));
  }
  melpe::lsfOrderAndSpace(q, 409);
  int16_t lpcQ[10];
  melpe::lsfToLpc(q, lpcQ);
  int16_t orig[10], lpcO[10];
  std::copy(f.lsf, f.lsf + 10, orig);
  melpe::lsfToLpc(orig, lpcO);
  melpe_tables::spectralDistortion(lpcO, lpcQ, full, low);
}

void reportSd(const char* what, const std::vector<const Frame*>& frames, const std::vector<Book>& stages) {
  double sum[2] = {0, 0};
  int above[2] = {0, 0};
  for (const Frame* f : frames) {
    double sd[2];
    lsf2400Distortion(*f, stages, &sd[0], &sd[1]);
    for (int b = 0; b < 2; ++b) {
      sum[b] += sd[b];
      above[b] += sd[b] > 2.0 ? 1 : 0;
    }
  }
  const double n = frames.empty() ? 1.0 : static_cast<double>(frames.size());
  std::printf("  2400 LSF quantiser, %s (%zu frames): spectral distortion 0-3 kHz %.3f dB (%.2f %% above 2 dB), "
              "0-4 kHz %.3f dB (%.2f %% above 2 dB)\n",
              what, frames.size(), sum[1] / n, 100.0 * above[1] / n, sum[0] / n, 100.0 * above[0] / n);
}

void report(const char* table, const Book& b, const Data& training, const Data& heldout, const char* unit) {
  std::printf("  %-28s training %10.3f  held-out %10.3f  (%s)\n", table, meanDistortion(b, training),
              meanDistortion(b, heldout), unit);
}

// Every n-th vector (training of the largest books on a fixed subset keeps
// the run time bounded).
Data thin(const Data& d, size_t limit) {
  if (d.x.size() <= limit) return d;
  Data t;
  t.dim = d.dim;
  const double step = static_cast<double>(d.x.size()) / limit;
  for (size_t i = 0; i < limit; ++i) {
    const size_t j = static_cast<size_t>(i * step);
    t.add(d.x[j], d.w[j]);
  }
  return t;
}


// M-best search (8 paths) of a weighted target through stage books; writes
// the chosen index of every stage.
void mBest(const Vec& t, const Vec& w, const std::vector<Book>& stages, int* chosen) {
  constexpr int kPaths = 8;
  constexpr int kMaxStages = 4;
  struct Path {
    double r[20];
    double d;
    int idx[kMaxStages];
  };
  const int dim = stages[0].dim;
  Path paths[kPaths], next[kPaths];
  int count = 1;
  for (int i = 0; i < dim; ++i) paths[0].r[i] = t[i];
  paths[0].d = 0;
  for (size_t s = 0; s < stages.size(); ++s) {
    const Book& b = stages[s];
    int filled = 0;
    for (int p = 0; p < count; ++p)
      for (int k = 0; k < b.size; ++k) {
        const double* c = b.row(k);
        double d = 0;
        for (int i = 0; i < dim; ++i) d += w[i] * (paths[p].r[i] - c[i]) * (paths[p].r[i] - c[i]);
        if (filled == kPaths && d >= next[kPaths - 1].d) continue;
        int at = filled < kPaths ? filled++ : kPaths - 1;
        while (at > 0 && next[at - 1].d > d) {
          next[at] = next[at - 1];
          --at;
        }
        Path& q = next[at];
        for (int i = 0; i < dim; ++i) q.r[i] = paths[p].r[i] - c[i];
        q.d = d;
        for (size_t j = 0; j < s; ++j) q.idx[j] = paths[p].idx[j];
        q.idx[s] = k;
      }
    count = filled;
    for (int p = 0; p < count; ++p) paths[p] = next[p];
  }
  for (size_t s = 0; s < stages.size(); ++s) chosen[s] = paths[0].idx[s];
}

// Joint refinement: with every vector coded by the M-best search, each
// stage's free vectors move to the weighted centroid of what the other
// stages leave of their vectors.
void refineStages(std::vector<Book>& stages, const Data& data, const std::vector<int>& fixed, int passes) {
  const int dim = data.dim;
  std::vector<int> idx(data.x.size() * stages.size());
  for (int pass = 0; pass < passes; ++pass) {
    for (size_t n = 0; n < data.x.size(); ++n) mBest(data.x[n], data.w[n], stages, &idx[n * stages.size()]);
    for (size_t s = 0; s < stages.size(); ++s) {
      Book& b = stages[s];
      Vec num(b.c.size(), 0), den(b.c.size(), 0);
      for (size_t n = 0; n < data.x.size(); ++n) {
        const int k = idx[n * stages.size() + s];
        for (int i = 0; i < dim; ++i) {
          double r = data.x[n][i];
          for (size_t o = 0; o < stages.size(); ++o)
            if (o != s) r -= stages[o].row(idx[n * stages.size() + o])[i];
          num[k * dim + i] += data.w[n][i] * r;
          den[k * dim + i] += data.w[n][i];
        }
      }
      for (int k = fixed[s]; k < b.size; ++k)
        for (int i = 0; i < dim; ++i)
          if (den[k * dim + i] > 0) b.row(k)[i] = std::round(num[k * dim + i] / den[k * dim + i]);
    }
  }
}

double stagesDistortion(const std::vector<Book>& stages, const Data& data);

void clampBooks(std::vector<Book>& stages, int firstLo, int firstHi) {
  for (size_t s = 0; s < stages.size(); ++s)
    for (double& v : stages[s].c) v = clampRound(v, s ? -32768 : firstLo, s ? 32767 : firstHi);
}

void reportStages(const char* table, const std::vector<Book>& stages, const Data& training, const Data& heldout) {
  std::printf("  %-28s training %10.3f  held-out %10.3f  (%s)\n", table, stagesDistortion(stages, training),
              stagesDistortion(stages, heldout), "mean weighted squared error, all stages, M-best");
}

double stagesDistortion(const std::vector<Book>& stages, const Data& data) {
  if (data.x.empty()) return 0;
  double sum = 0;
  int idx[4];
  for (size_t n = 0; n < data.x.size(); ++n) {
    mBest(data.x[n], data.w[n], stages, idx);
    Vec c(data.dim, 0);
    for (size_t s = 0; s < stages.size(); ++s)
      for (int i = 0; i < data.dim; ++i) c[i] += stages[s].row(idx[s])[i];
    sum += distance(data.x[n], data.w[n], c.data());
  }
  return sum / data.x.size();
}

// ---- 2400 bit/s ----

Data lsfTargets2400(const std::vector<const Frame*>& frames) {
  Data d;
  d.dim = 10;
  for (const Frame* f : frames) {
    Vec t(10);
    for (int i = 0; i < 10; ++i) t[i] = std::max(-32768, std::min(32767, 4 * (f->lsf[i] - melpe::Tables::lsfMean[i])));
    d.add(t, weightsOf(f->lsf, f->lpc));
  }
  return d;
}

Data fourierData(const std::vector<const Frame*>& frames) {
  Data d;
  d.dim = 10;
  for (const Frame* f : frames) {
    if (!f->voiced()) continue;
    int16_t x[10];
    for (int i = 0; i < 10; ++i) x[i] = static_cast<int16_t>((int32_t{f->fsMag[i]} * melpe::Tables::fourierWeights[i]) >> 14);
    d.add(fromShorts(x, 10), Vec(10, 1.0));
  }
  return d;
}

std::vector<const Frame*> flatten(const std::vector<Track>& tracks) {
  std::vector<const Frame*> v;
  for (const Track& t : tracks)
    for (const Frame& f : t) v.push_back(&f);
  return v;
}

// ---- 1200 bit/s ----

struct Superframe {
  const Frame* f[3];
  const Frame* previous;  // last frame of the previous superframe, or null
  int pattern() const { return 4 * !f[0]->voiced() + 2 * !f[1]->voiced() + !f[2]->voiced(); }
};

std::vector<Superframe> superframes(const std::vector<Track>& tracks) {
  std::vector<Superframe> s;
  for (const Track& t : tracks)
    for (size_t at = 0; at + 3 <= t.size(); at += 3) s.push_back({{&t[at], &t[at + 1], &t[at + 2]}, at ? &t[at - 1] : nullptr});
  return s;
}

Vec lsfVec(const Frame* f) { return fromShorts(f->lsf, 10); }

// Greedy decode of a 10-value vector through a stage list.
Vec quantiseStages(const Vec& x, const Vec& w, const std::vector<Book>& stages) {
  Vec r = x, q(10, 0);
  for (const Book& b : stages) {
    const int k = nearest(b, r, w);
    for (int i = 0; i < 10; ++i) {
      q[i] += b.row(k)[i];
      r[i] -= b.row(k)[i];
    }
  }
  return q;
}

struct InterpolationCase {
  Vec l0, l1, c, lp, w0, w1;
};

double interpolationError(const InterpolationCase& e, const double* set, Vec* r0 = nullptr, Vec* r1 = nullptr) {
  double err = 0;
  for (int i = 0; i < 10; ++i) {
    const double i0 = (1 - set[i]) * e.c[i] + set[i] * e.lp[i];
    const double i1 = (1 - set[10 + i]) * e.c[i] + set[10 + i] * e.lp[i];
    err += e.w0[i] * (e.l0[i] - i0) * (e.l0[i] - i0) + e.w1[i] * (e.l1[i] - i1) * (e.l1[i] - i1);
    if (r0 != nullptr) {
      (*r0)[i] = e.l0[i] - i0;
      (*r1)[i] = e.l1[i] - i1;
    }
  }
  return err;
}

// The set that interpolates a case best (first on ties).
int bestSet(const InterpolationCase& e, const Book& sets, double* error = nullptr) {
  int best = 0;
  double bd = 1e300;
  for (int s = 0; s < sets.size; ++s) {
    const double d = interpolationError(e, sets.row(s));
    if (d < bd) {
      bd = d;
      best = s;
    }
  }
  if (error != nullptr) *error = bd;
  return best;
}

Book trainInterpolation(const std::vector<InterpolationCase>& cases, const Vec& given) {
  Book b;
  b.dim = 20;
  b.size = 16;
  b.c.assign(given.begin(), given.end());
  for (int s = 1; s < 16; ++s)
    for (int i = 0; i < 20; ++i) b.c.push_back((s - 1) / 14.0);
  for (int it = 0; it < 20; ++it) {
    Vec num(320, 0), den(320, 0);
    for (const InterpolationCase& e : cases) {
      const int best = bestSet(e, b);
      // Least squares weight per element: l - c = a (lp - c); like the given
      // set, a weight may reach a little past the previous vector (1.25).
      for (int i = 0; i < 10; ++i) {
        const double g = e.lp[i] - e.c[i];
        num[best * 20 + i] += e.w0[i] * (e.l0[i] - e.c[i]) * g;
        den[best * 20 + i] += e.w0[i] * g * g;
        num[best * 20 + 10 + i] += e.w1[i] * (e.l1[i] - e.c[i]) * g;
        den[best * 20 + 10 + i] += e.w1[i] * g * g;
      }
    }
    for (int s = 1; s < 16; ++s)
      for (int i = 0; i < 20; ++i)
        if (den[s * 20 + i] > 0) b.row(s)[i] = std::max(0.0, std::min(1.25, num[s * 20 + i] / den[s * 20 + i]));
  }
  return b;
}

double interpolationDistortion(const std::vector<InterpolationCase>& cases, const Book& b) {
  if (cases.empty()) return 0;
  double sum = 0;
  for (const InterpolationCase& e : cases) {
    double bd = 0;
    bestSet(e, b, &bd);
    sum += bd;
  }
  return sum / cases.size();
}

std::vector<InterpolationCase> interpolationCases(const std::vector<Superframe>& sfs, const Book& unvoiced,
                                                  const std::vector<Book>& voiced) {
  std::vector<InterpolationCase> cases;
  for (const Superframe& s : sfs) {
    const int a = s.pattern();
    if (s.previous == nullptr || !(a == 0 || a == 1 || a == 2 || a == 4)) continue;
    InterpolationCase e;
    e.l0 = lsfVec(s.f[0]);
    e.l1 = lsfVec(s.f[1]);
    const Vec w2 = weightsFromLsf(s.f[2]->lsf);
    const Vec l2 = lsfVec(s.f[2]);
    if (a == 1) {
      const int k = nearest(unvoiced, l2, w2);
      e.c = Vec(unvoiced.row(k), unvoiced.row(k) + 10);
    } else {
      e.c = quantiseStages(l2, w2, voiced);
    }
    e.lp = lsfVec(s.previous);
    e.w0 = weightsFromLsf(s.f[0]->lsf, s.f[0]->voiced() ? 1.0 : 0.2);
    e.w1 = weightsFromLsf(s.f[1]->lsf, s.f[1]->voiced() ? 1.0 : 0.2);
    cases.push_back(e);
  }
  return cases;
}

Data interpolationResiduals(const std::vector<InterpolationCase>& cases, const Book& sets) {
  Data d;
  d.dim = 20;
  for (const InterpolationCase& e : cases) {
    const int best = bestSet(e, sets);
    Vec r0(10), r1(10);
    interpolationError(e, sets.row(best), &r0, &r1);
    Vec x(20), w(20);
    for (int i = 0; i < 10; ++i) {
      x[i] = std::max(-32768.0, std::min(32767.0, 4 * r0[i]));
      x[10 + i] = std::max(-32768.0, std::min(32767.0, 4 * r1[i]));
      w[i] = e.w0[i];
      w[10 + i] = e.w1[i];
    }
    d.add(x, w);
  }
  return d;
}

std::vector<Book> trainStages(Data data, const std::vector<int>& sizes, const std::vector<std::vector<Vec>>& given,
                              int lo, int hi) {
  std::vector<Book> books;
  for (size_t s = 0; s < sizes.size(); ++s) {
    Book b = asBook(quantised(train(data, sizes[s], given[s], data.dim), lo, hi), data.dim);
    data = residual(data, b);
    books.push_back(b);
    lo = -32768;
    hi = 32767;
  }
  return books;
}

Vec given(const int16_t* v, int n) { return fromShorts(v, n); }

// ---- 600 bit/s ----

constexpr size_t kThin600Lsf = 12000;
constexpr size_t kThin600Gain = 30000;
constexpr int kRefinePasses600 = 6;

// A superframe's pairs classed as the coder classes them: its voicing
// quantised, its mode selected.
struct Superframe600 {
  const Frame* f[4];
  melpe::Melpe600Indices indices;
};

std::vector<Superframe600> superframes600(const std::vector<Track>& tracks) {
  std::vector<Superframe600> s;
  for (const Track& t : tracks)
    for (size_t at = 0; at + 4 <= t.size(); at += 4) {
      Superframe600 sf{{&t[at], &t[at + 1], &t[at + 2], &t[at + 3]}, {}};
      melpe::MelpeFrameParameters frames[4] = {};
      for (int j = 0; j < 4; ++j) std::copy(sf.f[j]->bpvc, sf.f[j]->bpvc + 5, frames[j].bpvc);
      int16_t voicingIndex = 0;
      int16_t code[20];
      melpe::quantizeVoicing600(frames, voicingIndex, code);
      melpe::selectMode600(code, sf.indices);
      s.push_back(sf);
    }
  return s;
}

int set600(const Superframe600& s, int pair) { return 2 * s.indices.pairClass[pair] + s.indices.pairReduced[pair]; }

// The pairs of one codebook set: 20 LSFs and the search's weights.
Data pairs600(const std::vector<Superframe600>& sfs, int set) {
  Data d;
  d.dim = 20;
  for (const Superframe600& s : sfs)
    for (int p = 0; p < 2; ++p) {
      if (set600(s, p) != set) continue;
      Vec x(20), w(20);
      for (int k = 0; k < 2; ++k) {
        const Frame* f = s.f[2 * p + k];
        int16_t w16[10];
        melpe::lsfWeights600(f->lsf, f->lpc, w16);
        for (int i = 0; i < 10; ++i) {
          x[10 * k + i] = f->lsf[i];
          w[10 * k + i] = w16[i] / 2048.0;
        }
      }
      d.add(x, w);
    }
  return d;
}

// The pairs as targets of the stage search: 16 (lsf - mean), the scale of the
// reconstruction's sum.
Data targets600(const Data& pairs, const std::vector<int16_t>& mean) {
  Data d;
  d.dim = 20;
  for (size_t n = 0; n < pairs.x.size(); ++n) {
    Vec t(20);
    for (int i = 0; i < 20; ++i) t[i] = 16.0 * (pairs.x[n][i] - mean[i]);
    d.add(t, pairs.w[n]);
  }
  return d;
}

// Stage 1 is stored at a quarter of the sum's scale: its trained values
// snap to multiples of 4 and are written divided by 4.
void snapFirstStage(Book& first) {
  for (double& v : first.c) v = 4.0 * clampRound(v / 4.0, -32768, 32767);
}

std::vector<Book> trainLsf600(const Data& targets, int set) {
  Data data = thin(targets, kThin600Lsf);
  std::vector<Book> stages;
  const int count = melpe::lsfStageCount600(set);
  for (int s = 0; s < count; ++s) {
    Book b = train(data, 1 << melpe::lsfStageBits600(set, s), {}, 20);
    if (s == 0) {
      snapFirstStage(b);
    } else {
      b = asBook(quantised(b, -32768, 32767), 20);
    }
    data = residual(data, b);
    stages.push_back(b);
  }
  const Data refineData = thin(targets, kThin600Lsf);
  refineStages(stages, refineData, std::vector<int>(count, 0), kRefinePasses600);
  snapFirstStage(stages[0]);
  for (size_t s = 1; s < stages.size(); ++s)
    for (double& v : stages[s].c) v = clampRound(v, -32768, 32767);
  return stages;
}

Data gains600(const std::vector<Superframe600>& sfs, int gainMode) {
  Data d;
  d.dim = 8;
  for (const Superframe600& s : sfs) {
    if (s.indices.gainMode != gainMode) continue;
    Vec x(8);
    for (int j = 0; j < 4; ++j)
      for (int k = 0; k < 2; ++k) x[2 * j + k] = std::max<int16_t>(2560, std::min<int16_t>(19712, s.f[j]->gain[k]));
    d.add(x, Vec(8, 1.0));
  }
  return d;
}

std::vector<Book> trainGain600(const Data& all, int gainMode) {
  Data data = thin(all, kThin600Gain);
  std::vector<Book> stages;
  const int count = melpe::gainStageCount600(gainMode);
  for (int s = 0; s < count; ++s) {
    const Book b = asBook(quantised(train(data, 1 << melpe::gainStageBits600(gainMode, s), {}, 8),
                                    s == 0 ? 0 : -32768, 32767),
                          8);
    data = residual(data, b);
    stages.push_back(b);
  }
  if (count > 1) {
    refineStages(stages, thin(all, kThin600Gain), {0, 0}, kRefinePasses600);
    clampBooks(stages, 0, 32767);
  }
  return stages;
}

// Trains every 600 bit/s table and writes them.
void train600(const std::string& analysis, const std::string& heldoutDir, const std::string& tables) {
  const std::vector<Track> train600 = readTracks(analysis, 600);
  const std::vector<Track> held600{readTrack(heldoutDir + "/600.bin", 600)};
  const std::vector<Superframe600> sfs = superframes600(train600), heldSfs = superframes600(held600);
  std::printf("melpe-train: %zu training superframes, %zu held-out superframes at 600 bit/s\n", sfs.size(),
              heldSfs.size());
  std::vector<int16_t> means, books;
  for (int set = 0; set < melpe::kLsfSets600; ++set) {
    // A set the voicing codebook never selects (class 3 with the reduced
    // flag) trains on its class's other set, so that its books are still
    // proper LSF books.
    Data pairs = pairs600(sfs, set), heldPairs = pairs600(heldSfs, set);
    if (pairs.x.empty()) {
      pairs = pairs600(sfs, set ^ 1);
      heldPairs = pairs600(heldSfs, set ^ 1);
    }
    // The set's mean: the plain average of its pairs (an evenly spaced
    // vector if not even the other set has any).
    std::vector<int16_t> mean(20);
    for (int i = 0; i < 20; ++i) {
      double sum = 0;
      for (const Vec& x : pairs.x) sum += x[i];
      mean[i] = pairs.x.empty() ? static_cast<int16_t>(2979 * (i % 10 + 1))
                                : clampRound(sum / pairs.x.size(), 0, 32767);
    }
    means.insert(means.end(), mean.begin(), mean.end());
    const Data targets = targets600(pairs, mean), heldTargets = targets600(heldPairs, mean);
    std::vector<Book> stages;
    if (targets.x.empty()) {
      for (int s = 0; s < melpe::lsfStageCount600(set); ++s) {
        Book b;
        b.dim = 20;
        b.size = 1 << melpe::lsfStageBits600(set, s);
        b.c.assign(static_cast<size_t>(b.size) * 20, 0.0);
        stages.push_back(b);
      }
    } else {
      stages = trainLsf600(targets, set);
    }
    char name[64];
    std::snprintf(name, sizeof name, "lsf_600 class %d%s (%zu)", set / 2, set % 2 ? " reduced" : "", pairs.x.size());
    reportStages(name, stages, targets, heldTargets);
    for (size_t s = 0; s < stages.size(); ++s)
      for (double v : stages[s].c) books.push_back(static_cast<int16_t>(std::lround(s == 0 ? v / 4.0 : v)));
  }
  writeTable(tables, "lsf_mean_600.inc", means, 20);
  writeTable(tables, "lsf_book_600.inc", books, 20);

  const char* names[3][2] = {{"gain_book_600_mode0_stage1.inc", "gain_book_600_mode0_stage2.inc"},
                             {"gain_book_600_mode1_stage1.inc", "gain_book_600_mode1_stage2.inc"},
                             {"gain_book_600_mode2.inc", nullptr}};
  for (int mode = 0; mode < 3; ++mode) {
    const Data g = gains600(sfs, mode), gHeld = gains600(heldSfs, mode);
    const std::vector<Book> stages = trainGain600(g, mode);
    char name[64];
    std::snprintf(name, sizeof name, "gain_book_600 mode %d (%zu, Q8 dB)", mode, g.x.size());
    reportStages(name, stages, g, gHeld);
    for (size_t s = 0; s < stages.size(); ++s) {
      std::vector<int16_t> v(stages[s].c.size());
      for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<int16_t>(std::lround(stages[s].c[i]));
      writeTable(tables, names[mode][s], v, 8);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: melpe-train <analysis dir> <held-out analysis dir> <tables dir>\n");
    return 2;
  }
  const std::string analysis = argv[1], heldoutDir = argv[2], tables = argv[3];
  using melpe::Tables;

  // 2400 bit/s.
  const std::vector<Track> train2400 = readTracks(analysis, 2400);
  const std::vector<Track> held2400{readTrack(heldoutDir + "/2400.bin", 2400)};
  const std::vector<const Frame*> frames = flatten(train2400), heldFrames = flatten(held2400);
  std::printf("melpe-train: %zu training frames, %zu held-out frames at 2400 bit/s\n", frames.size(), heldFrames.size());

  Data lsf = lsfTargets2400(frames);
  const Data lsfHeld = lsfTargets2400(heldFrames);
  std::vector<Book> stages =
      trainStages(lsf, {128, 64, 64, 64},
                  {{given(Tables::lsfStage1, 10)}, {given(Tables::lsfStage2, 10)}, {given(Tables::lsfStage3, 10)},
                   {given(Tables::lsfStage4, 10)}},
                  -32768, 32767);
  refineStages(stages, lsf, {1, 1, 1, 1}, kRefinePasses);
  clampBooks(stages, -32768, 32767);
  reportStages("lsf_stage1..4 (Q17)", stages, lsf, lsfHeld);
  reportSd("training (every 10th frame)", [&] {
    std::vector<const Frame*> v;
    for (size_t i = 0; i < frames.size(); i += 10) v.push_back(frames[i]);
    return v;
  }(), stages);
  reportSd("held-out", heldFrames, stages);

  const Data fs = fourierData(frames), fsHeld = fourierData(heldFrames);
  const Book fourier = asBook(quantised(train(fs, 256, {given(Tables::fourierBook, 10)}, 10), 0, 32767), 10);
  report("fourier_book (weighted, Q13)", fourier, fs, fsHeld, "mean squared error");

  // 1200 bit/s.
  const std::vector<Track> train1200 = readTracks(analysis, 1200);
  const std::vector<Track> held1200{readTrack(heldoutDir + "/1200.bin", 1200)};
  const std::vector<Superframe> sfs = superframes(train1200), heldSfs = superframes(held1200);
  std::printf("melpe-train: %zu training superframes, %zu held-out superframes at 1200 bit/s\n", sfs.size(),
              heldSfs.size());

  auto lsfData = [](const std::vector<Superframe>& s, bool voiced) {
    Data d;
    d.dim = 10;
    for (const Superframe& sf : s)
      for (const Frame* f : sf.f)
        if (f->voiced() == voiced) d.add(lsfVec(f), weightsFromLsf(f->lsf));
    return d;
  };
  const Data uv = lsfData(sfs, false), uvHeld = lsfData(heldSfs, false);
  const Book unvoiced = asBook(quantised(train(thin(uv, 40000), 512, {given(Tables::lsfUnvoiced1200, 10)}, 10), 0, 32767), 10);
  report("lsf_unvoiced_1200 (weighted)", unvoiced, uv, uvHeld, "mean weighted squared error");

  const Data v = lsfData(sfs, true), vHeld = lsfData(heldSfs, true);
  std::vector<Book> voiced =
      trainStages(thin(v, 60000), {256, 64, 32, 32}, {{given(Tables::lsfVoiced1200Stage1, 10)}, {}, {}, {}}, 0, 32767);
  refineStages(voiced, thin(v, 60000), {1, 0, 0, 0}, kRefinePasses);
  clampBooks(voiced, 0, 32767);
  reportStages("lsf_voiced_1200_stage1..4", voiced, v, vHeld);

  const std::vector<InterpolationCase> cases = interpolationCases(sfs, unvoiced, voiced);
  const std::vector<InterpolationCase> heldCases = interpolationCases(heldSfs, unvoiced, voiced);
  Vec set0(20);
  for (int i = 0; i < 20; ++i) set0[i] = Tables::lsfInterp1200[i] / 16384.0;
  Book sets = trainInterpolation(cases, set0);
  std::vector<int16_t> setsQ14(320);
  for (int i = 0; i < 320; ++i) setsQ14[i] = i < 20 ? Tables::lsfInterp1200[i] : clampRound(sets.c[i] * 16384, 0, 20480);
  for (int i = 20; i < 320; ++i) sets.c[i] = setsQ14[i] / 16384.0;
  std::printf("  %-28s training %10.3f  held-out %10.3f  (%s)\n", "lsf_interp_1200", interpolationDistortion(cases, sets),
              interpolationDistortion(heldCases, sets), "mean weighted squared error");

  const Data res = interpolationResiduals(cases, sets), resHeld = interpolationResiduals(heldCases, sets);
  std::vector<Book> residualBooks = trainStages(thin(res, 40000), {256, 64, 64, 64}, {{}, {}, {}, {}}, -32768, 32767);
  refineStages(residualBooks, thin(res, 40000), {0, 0, 0, 0}, kRefinePasses);
  clampBooks(residualBooks, -32768, 32767);
  reportStages("lsf_residual_1200_stage1..4", residualBooks, res, resHeld);

  auto pitchData = [](const std::vector<Superframe>& s, int voicedCount) {
    Data d;
    d.dim = 3;
    for (const Superframe& sf : s) {
      int n = 0;
      Vec x(3), w(3);
      for (int j = 0; j < 3; ++j) {
        const bool on = sf.f[j]->voiced();
        n += on;
        x[j] = on ? melpe::log10Short(sf.f[j]->pitch, 7) : 0;
        w[j] = on ? 1 : 0;
      }
      if (n == voicedCount) d.add(x, w);
    }
    return d;
  };
  const Data p3 = pitchData(sfs, 3), p3Held = pitchData(heldSfs, 3);
  const Book pitch3 = asBook(
      quantised(train(p3, 2048, {given(Tables::pitchBook3Voiced, 3), given(Tables::pitchBook3Voiced + 3, 3)}, 3), 5329,
                9028),
      3);
  report("pitch_book_3voiced (Q12)", pitch3, p3, p3Held, "mean squared error");
  const Data p2 = pitchData(sfs, 2), p2Held = pitchData(heldSfs, 2);
  Book pitch2 = train(p2, 512, {given(Tables::pitchBook2Voiced, 3), given(Tables::pitchBook2Voiced + 3, 3)}, 3);
  pitch2 = asBook(quantised(pitch2, 5329, 9028), 3);
  report("pitch_book_2voiced (Q12)", pitch2, p2, p2Held, "mean squared error over voiced frames");

  auto gainData = [](const std::vector<Superframe>& s) {
    Data d;
    d.dim = 6;
    for (const Superframe& sf : s) {
      Vec x(6);
      for (int j = 0; j < 3; ++j) {
        // The range the 2400 bit/s gain quantiser codes (10 to 77 dB).
        x[2 * j] = std::max<int16_t>(2560, std::min<int16_t>(19712, sf.f[j]->gain[0]));
        x[2 * j + 1] = std::max<int16_t>(2560, std::min<int16_t>(19712, sf.f[j]->gain[1]));
      }
      d.add(x, Vec(6, 1.0));
    }
    return d;
  };
  const Data g = gainData(sfs), gHeld = gainData(heldSfs);
  const Book gains =
      asBook(quantised(train(thin(g, 40000), 1024, {given(Tables::gainBook1200, 6)}, 6), 2560, 19712), 6);
  report("gain_book_1200 (Q8 dB)", gains, g, gHeld, "mean squared error");

  auto out = [&](const char* name, const Book& b) {
    std::vector<int16_t> v(b.c.size());
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<int16_t>(std::lround(b.c[i]));
    writeTable(tables, name, v, b.dim);
  };
  out("lsf_stage1.inc", stages[0]);
  out("lsf_stage2.inc", stages[1]);
  out("lsf_stage3.inc", stages[2]);
  out("lsf_stage4.inc", stages[3]);
  out("fourier_book.inc", fourier);
  out("lsf_unvoiced_1200.inc", unvoiced);
  out("lsf_voiced_1200_stage1.inc", voiced[0]);
  out("lsf_voiced_1200_stage2.inc", voiced[1]);
  out("lsf_voiced_1200_stage3.inc", voiced[2]);
  out("lsf_voiced_1200_stage4.inc", voiced[3]);
  writeTable(tables, "lsf_interp_1200.inc", setsQ14, 20);
  out("lsf_residual_1200_stage1.inc", residualBooks[0]);
  out("lsf_residual_1200_stage2.inc", residualBooks[1]);
  out("lsf_residual_1200_stage3.inc", residualBooks[2]);
  out("lsf_residual_1200_stage4.inc", residualBooks[3]);
  out("pitch_book_3voiced.inc", pitch3);
  out("pitch_book_2voiced.inc", pitch2);
  out("gain_book_1200.inc", gains);
  train600(analysis, heldoutDir, tables);
  std::printf("melpe-train: tables written to %s\n", tables.c_str());
  return 0;
}
