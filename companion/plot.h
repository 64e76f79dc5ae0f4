// An SVG line chart of residual norms per CG iteration on a logarithmic
// axis, one line per right-hand side, with axes, tick labels and a legend.
#ifndef LSSVM_COMPANION_PLOT_H
#define LSSVM_COMPANION_PLOT_H

#include <string>
#include <vector>

namespace plot {

struct Series {
  std::string label;
  int colour = 0;  // index into the palette
  int dash = 0;    // 0 solid, 1 dashed, 2 dotted
  // Lines of layer 0 are drawn widest, later layers thinner on top of them,
  // so that lines that coincide remain visible.
  int layer = 0;
  // Residual norm after iterations 1, 2, ...; zeros are drawn at the bottom
  // of the axis, values that are not finite leave a gap.
  std::vector<double> values;
};

// The whole SVG document. Every series becomes one <path> element; nothing
// else in the picture is a path.
std::string residualChart(const std::string& title, const std::string& subtitle,
                          const std::vector<Series>& series);

}  // namespace plot

#endif
