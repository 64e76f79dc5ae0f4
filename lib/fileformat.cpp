/*
 * Moves the training, points, result and log files between disk and memory. A reader opens its
 * file, has the length judged against the header, and then allocates and reads the values in the
 * order in which they are stored. The check functions leave the file just behind the fields they
 * consumed, so the next read depends on the one before. Writers share one helper that opens, fills
 * and commits an atomic writer. A refusal leaves by exception, so the code after a check can rely
 * on what was checked.
 */
#include "fileformat.h"

#include "binfile.h"

namespace fileformat {

using binfile::fail;
using binfile::failFile;

namespace {

// Opens a result file, hands it to `body` and commits it.
template <class Body>
void writeFile(const std::string& path, Body body) {
  // The commit comes after the body has run to its end, so an exception thrown while writing skips
  // it.
  binfile::AtomicWriter out;
  if (!out.open(path)) fail("ERROR opening output file " + path + " !\n");
  body(out);
  if (!out.commit()) fail("ERROR writing " + path + " !\n");
}

void openInput(binfile::InputFile& file, const std::string& path) {
  if (!file.open(path)) fail("ERROR opening input file " + path + " !\n");
}

// The length is tested before the read, so an empty or three-byte file is refused by name instead
// of being read past its end.
std::int32_t readHeaderCount(binfile::InputFile& file) {
  if (file.length() < 4) failFile("file too short", file.path());
  return file.readInt32();
}

// Reads from the current position, so calls must follow the order of the fields in the file. For a
// moment the values exist twice, in the buffer and in the returned vector.
std::vector<double> readDoubleVector(binfile::InputFile& file, std::int64_t count,
                                     const char* what) {
  auto buffer = binfile::allocate<double>(count, what);
  file.readDoubles(buffer.get(), count);
  return std::vector<double>(buffer.get(), buffer.get() + count);
}

// The number of whole records of `recordBytes` in `bytes`, refused above the
// largest point count the programs accept.
std::int64_t wholeRecords(std::int64_t bytes, std::int64_t recordBytes, const std::string& path) {
  // The division drops a partial record at the end: 50 bytes in records of 24 give 2 records, and
  // the last 2 bytes are ignored.
  const std::int64_t count = bytes / recordBytes;
  if (count > binfile::kMaxPoints) failFile("too many points", path);
  return count;
}

}  // namespace

// The dimension is refused below 1 before it becomes the divisor in wholeRecords. A file of 76
// bytes with dimension 3 holds (76 - 4) / 24 = 3 points.
std::int32_t checkSamples(binfile::InputFile& file, std::int64_t& count) {
  const std::int32_t dim = readHeaderCount(file);
  if (dim < 1) failFile("dimension below 1", file.path());
  count = wholeRecords(file.length() - 4, 8 * static_cast<std::int64_t>(dim), file.path());
  return dim;
}

std::int32_t checkTargets(binfile::InputFile& file, std::int64_t count) {
  const std::int32_t outputs = readHeaderCount(file);
  if (outputs < 0) failFile("negative number of outputs", file.path());
  // Dividing the available values by count avoids a product that could overflow. With 84 bytes and
  // 10 points there are 10 values, so 1 output passes and 2 are refused. With no points there is
  // nothing to divide by, and any non-negative number of outputs is accepted. Bytes beyond the
  // needed values are not refused.
  const std::int64_t available = (file.length() - 4) / 8;
  if (count > 0 && outputs > available / count) failFile("file too short", file.path());
  return outputs;
}

std::int64_t checkParameters(binfile::InputFile& file, std::int64_t count, double& sigma,
                             std::int32_t& weightingFlag) {
  // Twelve bytes cover sigma and the flag, which must be read before the number of gammas, and
  // with it the full length, is known.
  if (file.length() < 12) failFile("file too short", file.path());
  sigma = file.readDouble();
  weightingFlag = file.readInt32();
  const std::int64_t gammas = weightingFlag == 1 ? count : 1;
  // The fixed fields take 32 bytes: sigma 8, flag 4, eps 8, deltaStop 8, maxIter 4. Five weighted
  // points therefore need 32 + 40 = 72 bytes. The separate test against 32 matters when gammas is
  // 0, because (31 - 32) / 8 truncates to 0 and would pass the second test.
  if (file.length() < 32 || (file.length() - 32) / 8 < gammas)
    failFile("file too short", file.path());
  return gammas;
}

// There is no header to skip, so the whole length is divided into records, and dim has to come
// from the training samples.
std::int64_t checkPoints(const binfile::InputFile& file, std::int32_t dim) {
  return wholeRecords(file.length(), 8 * static_cast<std::int64_t>(dim), file.path());
}

void checkCoefficients(const binfile::InputFile& file, std::int32_t outputs, std::int64_t count) {
  // The extra 1 stands for the bias term of an output: 2 outputs and 3 points make 8 values, or 64
  // bytes. The remainder is tested as well, since 67 / 8 is also 8.
  const std::int64_t values = static_cast<std::int64_t>(outputs) * (count + 1);
  if (file.length() % 8 != 0 || file.length() / 8 != values)
    failFile("wrong length for this training set", file.path());
}

// The point count is not stored; readSamples derives it from the file length, so values must hold
// exactly count * dim numbers.
void writeSamples(const std::string& path, const Samples& samples) {
  writeFile(path, [&](binfile::AtomicWriter& out) {
    out.writeInt32(samples.dim);
    out.writeDoubles(samples.values.data(), static_cast<std::int64_t>(samples.values.size()));
  });
}

void writeTargets(const std::string& path, const Columns& targets) {
  writeFile(path, [&](binfile::AtomicWriter& out) {
    // The count is left out here too, which is why readTargets has to be told how many points
    // there are.
    out.writeInt32(targets.outputs);
    out.writeDoubles(targets.values.data(), static_cast<std::int64_t>(targets.values.size()));
  });
}

// The field order must stay the one that checkParameters and readParameters follow. All of gamma
// is written, so its size must agree with the flag: one value per training point for flag 1,
// otherwise a single value.
void writeParameters(const std::string& path, const Parameters& parameters) {
  writeFile(path, [&](binfile::AtomicWriter& out) {
    out.writeDoubles(&parameters.sigma, 1);
    out.writeInt32(parameters.weightingFlag);
    out.writeDoubles(parameters.gamma.data(), static_cast<std::int64_t>(parameters.gamma.size()));
    out.writeDoubles(&parameters.eps, 1);
    out.writeDoubles(&parameters.deltaStop, 1);
    out.writeInt32(parameters.maxIter);
  });
}

void writePoints(const std::string& path, const Samples& points) {
  writeFile(path, [&](binfile::AtomicWriter& out) {
    out.writeDoubles(points.values.data(), static_cast<std::int64_t>(points.values.size()));
  });
}

Samples readSamples(const std::string& path) {
  binfile::InputFile file;
  openInput(file, path);
  Samples s;
  s.dim = checkSamples(file, s.count);
  s.values = readDoubleVector(file, s.count * s.dim, "the samples");
  return s;
}

// Nothing behind the header is checked, because the number of points is not known here.
std::int32_t readOutputCount(const std::string& path) {
  binfile::InputFile file;
  openInput(file, path);
  const std::int32_t outputs = readHeaderCount(file);
  if (outputs < 0) failFile("negative number of outputs", path);
  return outputs;
}

Columns readTargets(const std::string& path, std::int64_t count) {
  binfile::InputFile file;
  openInput(file, path);
  Columns c;
  // checkTargets has already bounded count * outputs by the file length, so the product below
  // cannot overflow.
  c.outputs = checkTargets(file, count);
  c.count = count;
  c.values = readDoubleVector(file, count * c.outputs, "the targets");
  return c;
}

Parameters readParameters(const std::string& path, std::int64_t count) {
  binfile::InputFile file;
  openInput(file, path);
  Parameters p;
  // The file now stands at the first gamma; eps, deltaStop and maxIter can be reached only by
  // reading the gammas first.
  const std::int64_t gammas = checkParameters(file, count, p.sigma, p.weightingFlag);
  p.gamma = readDoubleVector(file, gammas, "the gamma values");
  p.eps = file.readDouble();
  p.deltaStop = file.readDouble();
  p.maxIter = file.readInt32();
  return p;
}

Samples readPoints(const std::string& path, std::int32_t dim) {
  binfile::InputFile file;
  openInput(file, path);
  Samples s;
  s.dim = dim;
  s.count = checkPoints(file, dim);
  s.values = readDoubleVector(file, s.count * dim, "the points");
  return s;
}

Coefficients readCoefficients(const std::string& path, std::int32_t outputs, std::int64_t count) {
  binfile::InputFile file;
  openInput(file, path);
  checkCoefficients(file, outputs, count);
  Coefficients c;
  c.outputs = outputs;
  c.count = count;
  // The bias terms lie in front of the support values, so these two reads must not change places.
  c.b = readDoubleVector(file, outputs, "the bias terms");
  c.alfa = readDoubleVector(file, static_cast<std::int64_t>(outputs) * count, "the support values");
  return c;
}

namespace {

// The header of a label or estimate file: the number of outputs, and in
// `count` the number of points, each point holding one value of valueBytes
// per output.
std::int32_t resultShape(binfile::InputFile& file, std::int64_t valueBytes, std::int64_t& count) {
  const std::int32_t outputs = readHeaderCount(file);
  if (outputs < 0) failFile("negative number of outputs", file.path());
  const std::int64_t rest = file.length() - 4;
  const std::int64_t record = valueBytes * outputs;
  // Zero outputs would make record a zero divisor, so such a file must consist of its header
  // alone. With 3 outputs of 4 bytes a record has 12 bytes: 24 bytes behind the header give 2
  // points, 26 are refused.
  if (outputs == 0 ? rest != 0 : rest % record != 0)
    failFile("wrong length for its number of outputs", file.path());
  count = outputs == 0 ? 0 : wholeRecords(rest, record, file.path());
  return outputs;
}

}  // namespace

Labels readLabels(const std::string& path) {
  binfile::InputFile file;
  openInput(file, path);
  Labels l;
  l.outputs = resultShape(file, 4, l.count);
  const std::int64_t values = l.count * l.outputs;
  auto buffer = binfile::allocate<std::int32_t>(values, "the labels");
  for (std::int64_t i = 0; i < values; ++i) buffer[i] = file.readInt32();
  l.values.assign(buffer.get(), buffer.get() + values);
  return l;
}

Columns readEstimates(const std::string& path) {
  binfile::InputFile file;
  openInput(file, path);
  Columns c;
  c.outputs = resultShape(file, 8, c.count);
  c.values = readDoubleVector(file, c.count * c.outputs, "the estimates");
  return c;
}

namespace {

// Reads the count field at `offset` of a log held in `file`.
std::int32_t countAt(binfile::InputFile& file, std::int64_t offset) {
  file.seek(offset);
  return file.readInt32();
}

// True when the log from `offset` on is a sequence of complete records
// that ends exactly at the end of the file, every count taken as written.
bool completeRecordsFrom(binfile::InputFile& file, std::int64_t offset, std::int64_t pairBytes) {
  // An offset at the end of the file succeeds at once. A count of 0 is a complete record of 4
  // bytes, so the offset grows on every pass and the loop ends.
  while (offset < file.length()) {
    if (file.length() - offset < 4) return false;
    const std::int32_t count = countAt(file, offset);
    if (count < 0 || (file.length() - offset - 4) / pairBytes < count) return false;
    offset += 4 + pairBytes * count;
  }
  return true;
}

}  // namespace

// Walks the records from front to back. A record is a 4-byte count followed by one cost and rho
// pair of 16 bytes per iteration and right-hand side, so 3 iterations with 2 vectors take 4 + 96 =
// 100 bytes.
std::vector<LogRun> readLog(const std::string& path, std::int32_t vectors) {
  binfile::InputFile file;
  openInput(file, path);
  // A number of vectors below 1 is taken as 1 to keep the divisor of the later divisions above
  // zero.
  const std::int64_t pairBytes = 16 * static_cast<std::int64_t>(vectors < 1 ? 1 : vectors);
  const std::string wrongLength = "wrong length for " + std::to_string(vectors) +
                                  " right-hand side" + (vectors == 1 ? "" : "s") + " per iteration";
  std::vector<LogRun> runs;
  std::int64_t offset = 0;
  while (offset < file.length()) {
    if (file.length() - offset < 4) failFile(wrongLength, path);
    const std::int32_t count = countAt(file, offset);
    LogRun run;
    run.vectors = vectors;
    const std::int64_t available = (file.length() - offset - 4) / pairBytes;
    if (count < 0) {
      failFile(wrongLength, path);
    } else if (count > 0) {
      if (available < count) failFile(wrongLength, path);
      run.iterations = count;
    } else if (!completeRecordsFrom(file, offset + 4, pairBytes)) {
      // A count still at 0 with pairs behind it that are no complete
      // records: the record of a training that has not ended (yet).
      run.unfinished = true;
      // The division leaves out an iteration that was written only in part.
      run.iterations = available;
    }
    const std::int64_t pairs = run.iterations * vectors;
    auto buffer = binfile::allocate<double>(2 * pairs, "the iteration log");
    file.seek(offset + 4);
    file.readDoubles(buffer.get(), 2 * pairs);
    run.cost.resize(static_cast<std::size_t>(pairs));
    run.rho.resize(static_cast<std::size_t>(pairs));
    for (std::int64_t p = 0; p < pairs; ++p) {
      run.cost[static_cast<std::size_t>(p)] = buffer[2 * p];
      run.rho[static_cast<std::size_t>(p)] = buffer[2 * p + 1];
    }
    runs.push_back(std::move(run));
    // An unfinished record claims the rest of the file and ends the loop. A count of 0 followed by
    // complete records is a run without iterations and moves the offset by 4. The flag is read
    // from runs.back() because run has been moved from.
    offset = runs.back().unfinished ? file.length() : offset + 4 + pairBytes * count;
  }
  return runs;
}

}  // namespace fileformat
