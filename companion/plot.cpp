/*
 * Builds a log-scale chart of residual norms as one SVG document, returned as a string.
 * residualChart first scans the series for the axis ranges and the number of layers, then derives
 * from them the mappings xOf and yOf. Grid, tick labels and curves are placed with these mappings,
 * the legend in a fixed column to their right. SVG paints later elements over earlier ones, so the
 * order of the appends decides what stays visible. The helpers format text or choose steps, dashes
 * and widths, and share constants but no changing state.
 */
#include "plot.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace plot {

namespace {

// Indexed by a series' colour modulo 10. That 10 is written out for both the curves and the
// legend, so a change in the number of entries must be made there too.
const char* const kPalette[] = {"#1f77b4", "#d62728", "#2ca02c", "#ff7f0e", "#9467bd",
                                "#8c564b", "#e377c2", "#17becf", "#7f7f7f", "#bcbd22"};
// Dash and gap lengths per line width; dashed lines have square ends so
// that the gaps stay open however wide the line is.
const double kDashes[][2] = {{0, 0}, {3.5, 2.0}, {1.0, 1.5}};

// Layout in pixels.
constexpr double kLeft = 90;
constexpr double kTop = 64;
constexpr double kPlotWidth = 560;
constexpr double kPlotHeight = 360;
constexpr double kLegendX = kLeft + kPlotWidth + 30;
constexpr double kLegendRow = 20;
constexpr double kWidth = kLegendX + 290;

// Needed for text from the caller, where a bare & or < would break the XML. Working byte by byte
// is fine for UTF-8, since multibyte characters contain no ASCII bytes.
std::string escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string px(double v) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.2f", v);
  return buffer;
}

// A step of 1, 2 or 5 times a power of ten that cuts `range` into about
// `parts` pieces.
double niceStep(double range, int parts) {
  const double raw = range / parts;
  const double power = std::pow(10.0, std::floor(std::log10(raw)));
  const double fraction = raw / power;
  const double nice = fraction <= 1 ? 1 : fraction <= 2 ? 2 : fraction <= 5 ? 5 : 10;
  return std::max(1.0, nice * power);
}

std::string decadeLabel(int exponent) {
  switch (exponent) {
    case -2:
      return "0.01";
    case -1:
      return "0.1";
    case 0:
      return "1";
    case 1:
      return "10";
    case 2:
      return "100";
    default:
      return "1e" + std::to_string(exponent);
  }
}

std::string dashAttributes(int dash, double width) {
  const double* pattern = kDashes[dash % 3];
  // The pair of zeros stands for a solid line, which needs no attribute.
  if (pattern[0] == 0) return "";
  // Thin lines use the pattern of a width of 2, so their dashes don't become too short to tell
  // apart.
  const double scale = std::max(2.0, width);
  return " stroke-linecap=\"butt\" stroke-dasharray=\"" + px(pattern[0] * scale) + " " +
         px(pattern[1] * scale) + "\"";
}

// Lines of a lower layer are drawn wider, so that lines that coincide stay
// visible as stripes of their colours.
double strokeWidth(int layer, int layers) {
  // Also avoids dividing by zero below. With three layers the widths are 5.5, 3.5 and 1.5.
  if (layers < 2) return 2.0;
  return 1.5 + 4.0 * static_cast<double>(layers - 1 - layer) / static_cast<double>(layers - 1);
}

}  // namespace

std::string residualChart(const std::string& title, const std::string& subtitle,
                          const std::vector<Series>& series) {
  // Ranges: iterations from 0 to a round number, residual norms over whole decades.
  int layers = 0;
  // Highest layer index plus one, not the number of series, since several series may share a
  // layer.
  for (const Series& s : series) layers = std::max(layers, s.layer + 1);
  std::size_t iterations = 0;
  double smallest = INFINITY;
  double largest = 0;
  for (const Series& s : series) {
    iterations = std::max(iterations, s.values.size());
    for (double v : s.values) {
      // Zero, negative and non-finite values have no place on a log axis, so they don't affect its
      // range, though they still count as iterations.
      if (!std::isfinite(v) || v <= 0) continue;
      smallest = std::min(smallest, v);
      largest = std::max(largest, v);
    }
  }
  // Used when no series has a positive finite value; the axis then runs from 0.1 to 10.
  int low = -1;
  int high = 1;
  if (largest > 0) {
    low = static_cast<int>(std::floor(std::log10(smallest)));
    high = static_cast<int>(std::ceil(std::log10(largest)));
    // When all values are the same power of ten, floor and ceil agree; yOf divides by the
    // difference, so it must not be zero.
    if (high <= low) high = low + 1;
  }
  // Division by 10 rounded up, which limits the axis to 11 labels: a span of 16 decades gives a
  // step of 2.
  const int decadeStep = std::max(1, (high - low + 9) / 10);
  const double xStep = niceStep(std::max<double>(1, static_cast<double>(iterations)), 6);
  // Rounds up to a whole number of steps, so 130 iterations with a step of 50 end at 150. Without
  // any values it is still 1, which keeps xOf from dividing by zero.
  const double xMax = std::max(xStep, std::ceil(static_cast<double>(iterations) / xStep) * xStep);

  auto xOf = [&](double iteration) { return kLeft + iteration / xMax * kPlotWidth; };
  auto yOf = [&](double value) {
    // Values of zero or below are drawn on the bottom edge.
    const double logValue = value > 0 ? std::log10(value) : low;
    const double clamped = std::min<double>(high, std::max<double>(low, logValue));
    return kTop + (high - clamped) / (high - low) * kPlotHeight;
  };

  // Series with exactly the values of an earlier one are hidden under or
  // over it; the legend marks them.
  std::vector<bool> repeats(series.size(), false);
  bool anyRepeat = false;
  for (std::size_t i = 0; i < series.size(); ++i)
    for (std::size_t k = 0; k < i && !repeats[i]; ++k)
      if (series[i].values == series[k].values) repeats[i] = anyRepeat = true;

  // Two extra rows leave room for the footnote about repeats. From 20 series on, the legend rather
  // than the plot sets the height.
  const double legendBottom =
      kTop + 24 + kLegendRow * static_cast<double>(series.size() + (anyRepeat ? 2 : 0));
  const double height = std::max(kTop + kPlotHeight + 70, legendBottom + 20);

  std::string svg;
  svg += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  svg += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + px(kWidth) + "\" height=\"" +
         px(height) + "\" viewBox=\"0 0 " + px(kWidth) + " " + px(height) +
         "\" font-family=\"sans-serif\" font-size=\"13\">\n";
  svg += "<rect x=\"0\" y=\"0\" width=\"" + px(kWidth) + "\" height=\"" + px(height) +
         "\" fill=\"white\"/>\n";
  svg += "<text x=\"" + px(kLeft) + "\" y=\"26\" font-size=\"17\" font-weight=\"bold\">" +
         escape(title) + "</text>\n";
  svg +=
      "<text x=\"" + px(kLeft) + "\" y=\"46\" fill=\"#444444\">" + escape(subtitle) + "</text>\n";

  // Grid and tick labels.
  svg += "<g stroke=\"#dddddd\" stroke-width=\"1\">\n";
  for (int e = low; e <= high; e += decadeStep)
    svg += "<line x1=\"" + px(kLeft) + "\" y1=\"" + px(yOf(std::pow(10.0, e))) + "\" x2=\"" +
           px(kLeft + kPlotWidth) + "\" y2=\"" + px(yOf(std::pow(10.0, e))) + "\"/>\n";
  // The half absorbs rounding in the sum; as steps are at least 1, it can't let in an extra line.
  for (double x = 0; x <= xMax + 0.5; x += xStep)
    svg += "<line x1=\"" + px(xOf(x)) + "\" y1=\"" + px(kTop) + "\" x2=\"" + px(xOf(x)) +
           "\" y2=\"" + px(kTop + kPlotHeight) + "\"/>\n";
  svg += "</g>\n";
  svg += "<g text-anchor=\"end\">\n";
  for (int e = low; e <= high; e += decadeStep)
    svg += "<text x=\"" + px(kLeft - 8) + "\" y=\"" + px(yOf(std::pow(10.0, e)) + 4) + "\">" +
           decadeLabel(e) + "</text>\n";
  svg += "</g>\n<g text-anchor=\"middle\">\n";
  for (double x = 0; x <= xMax + 0.5; x += xStep) {
    char label[32];
    std::snprintf(label, sizeof label, "%.0f", x);
    svg += "<text x=\"" + px(xOf(x)) + "\" y=\"" + px(kTop + kPlotHeight + 20) + "\">" + label +
           "</text>\n";
  }
  svg += "</g>\n";
  svg += "<rect x=\"" + px(kLeft) + "\" y=\"" + px(kTop) + "\" width=\"" + px(kPlotWidth) +
         "\" height=\"" + px(kPlotHeight) + "\" fill=\"none\" stroke=\"#333333\"/>\n";
  svg += "<text x=\"" + px(kLeft + kPlotWidth / 2) + "\" y=\"" + px(kTop + kPlotHeight + 46) +
         "\" text-anchor=\"middle\">CG iteration</text>\n";
  svg += "<text transform=\"translate(" + px(kLeft - 62) + " " + px(kTop + kPlotHeight / 2) +
         ") rotate(-90)\" text-anchor=\"middle\">residual norm (log scale)</text>\n";

  // One path per series, then the legend.
  svg += "<g fill=\"none\" stroke-linejoin=\"round\" stroke-linecap=\"round\">\n";
  // Curves are painted in the order given, not sorted by layer, so the caller must put lower
  // layers first for the wide lines to lie beneath the thin ones.
  for (std::size_t i = 0; i < series.size(); ++i) {
    const Series& s = series[i];
    std::string d;
    bool pen = false;
    for (std::size_t j = 0; j < s.values.size(); ++j) {
      const double v = s.values[j];
      if (std::isnan(v) || std::isinf(v)) {
        // Lifts the pen, so the next finite value starts a new subpath and the gap isn't bridged
        // by a line.
        pen = false;
        continue;
      }
      // The first value belongs to iteration 1, hence j + 1.
      d += (pen ? " L" : (d.empty() ? "M" : " M")) + px(xOf(static_cast<double>(j + 1))) + " " +
           px(yOf(v));
      pen = true;
    }
    // Without a finite value the path is a lone move to the bottom left corner, so its data is
    // never empty.
    if (d.empty()) d = "M" + px(xOf(0)) + " " + px(yOf(0));
    const double width = strokeWidth(s.layer, layers);
    svg += "<path stroke=\"" + std::string(kPalette[s.colour % 10]) + "\" stroke-width=\"" +
           px(width) + "\"" + dashAttributes(s.dash, width) + " d=\"" + d + "\"><title>" +
           escape(s.label) + "</title></path>\n";
  }
  svg += "</g>\n";
  svg += "<g font-size=\"12\">\n";
  svg += "<text x=\"" + px(kLegendX) + "\" y=\"" + px(kTop + 4) +
         "\" font-weight=\"bold\">right-hand side</text>\n";
  for (std::size_t i = 0; i < series.size(); ++i) {
    const Series& s = series[i];
    const double y = kTop + 24 + kLegendRow * static_cast<double>(i);
    const double width = strokeWidth(s.layer, layers);
    svg += "<line x1=\"" + px(kLegendX) + "\" y1=\"" + px(y - 4) + "\" x2=\"" + px(kLegendX + 34) +
           "\" y2=\"" + px(y - 4) + "\" stroke=\"" + kPalette[s.colour % 10] +
           "\" stroke-width=\"" + px(width) + "\"" + dashAttributes(s.dash, width) + "/>\n";
    svg += "<text x=\"" + px(kLegendX + 42) + "\" y=\"" + px(y) + "\">" + escape(s.label) +
           (repeats[i] ? " *" : "") + "</text>\n";
  }
  if (anyRepeat) {
    // Leaves one blank row between the last entry and the footnote.
    const double y = kTop + 24 + kLegendRow * static_cast<double>(series.size() + 1);
    svg += "<text x=\"" + px(kLegendX) + "\" y=\"" + px(y) +
           "\" fill=\"#444444\">* the same values as " + "a line above it;</text>\n";
    svg += "<text x=\"" + px(kLegendX) + "\" y=\"" + px(y + 16) + "\" fill=\"#444444\">" +
           "  drawn thinner, on top of it</text>\n";
  }
  svg += "</g>\n</svg>\n";
  return svg;
}

}  // namespace plot
