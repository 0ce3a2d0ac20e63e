/*
 * Draws an SVG page with one square panel per mouse, each showing the pointer's path summed from
 * the movement in its records, followed by a shared legend. PlotPaths sizes the page from the
 * number of mice and writes the title. It then calls Panel once for each mouse with that panel's
 * left edge, and appends the legend. Panel fits its path into the square with one scale for both
 * axes, draws a grid spaced by TickStep, then the path with start and end marks. Last come button
 * and wheel marks, set side by side where they share a pixel.
 */
#include "plot.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <utility>
#include <sstream>

namespace mousesim {

namespace {

constexpr double kPanelWidth = 440;
constexpr double kPanelHeight = 440;
constexpr double kMargin = 48;
// The y of every panel's top edge, leaving room above it for the page title and the panel caption.
constexpr double kTop = 64;
// Room below the tick labels for the two legend rows.
constexpr double kLegendHeight = 92;

struct Button {
    const char* label;
    const char* name;
    const char* colour;
};
// Panel reads entry b's press as bit 2*b and its release as bit 2*b+1 of ButtonFlags, so this
// order (left, right, middle, 4, 5) has to follow those flag pairs.
const Button kButtons[] = {{"L", "left", "#1f77b4"},
                           {"R", "right", "#d62728"},
                           {"M", "middle", "#2ca02c"},
                           {"4", "button 4", "#9467bd"},
                           {"5", "button 5", "#ff7f0e"}};

std::string Number(double v) {
    char text[32];
    std::snprintf(text, sizeof(text), "%.1f", v);
    return text;
}

// A tick label: whole mickeys, never "-0".
std::string Tick(double v) {
    char text[32];
    // Maps -0.0 to 0: a tick computed as ceil(-0.4) * step is -0.0 and would otherwise print as
    // "-0".
    std::snprintf(text, sizeof(text), "%.0f", v == 0 ? 0.0 : v);
    return text;
}

// A tick step of 1, 2 or 5 times a power of ten that gives about five ticks.
double TickStep(double span) {
    // Example: the smallest span, 23, gives raw 4.6 and power 1; 1 and 2 are below 4.6, so the
    // step is 5.
    double raw = span / 5;
    double power = std::pow(10.0, std::floor(std::log10(raw)));
    for (double m : {1.0, 2.0, 5.0, 10.0}) {
        if (m * power >= raw) return m * power;
    }
    return 10 * power;
}

struct Point {
    double x, y;
};

void Panel(std::ostringstream& svg, const std::string& mouse, const std::vector<TimedRecord>& records, double left) {
    // The path in mickeys, screen orientation: y grows downward.
    std::vector<Point> path{{0, 0}};
    for (const TimedRecord& r : records) {
        // LastX and LastY are summed as relative steps.
        path.push_back({path.back().x + r.data.LastX, path.back().y + r.data.LastY});
    }
    double minX = 0, maxX = 0, minY = 0, maxY = 0;
    for (const Point& p : path) {
        minX = std::min(minX, p.x), maxX = std::max(maxX, p.x);
        minY = std::min(minY, p.y), maxY = std::max(maxY, p.y);
    }
    // One scale for both axes, a little room around the path.
    double span = std::max({maxX - minX, maxY - minY, 20.0}) * 1.15;
    // The bounds start at 0, so the start point is always inside the box whose centre maps to the
    // panel centre.
    double centreX = (minX + maxX) / 2, centreY = (minY + maxY) / 2;
    double scale = kPanelWidth / span;
    auto sx = [&](double x) { return left + kPanelWidth / 2 + (x - centreX) * scale; };
    // y is not flipped, so positive movement is drawn downward, as on the screen.
    auto sy = [&](double y) { return kTop + kPanelHeight / 2 + (y - centreY) * scale; };

    svg << "<g>\n<rect x='" << Number(left) << "' y='" << kTop << "' width='" << kPanelWidth << "' height='"
        << kPanelHeight << "' fill='#fbfbf8' stroke='#999'/>\n";
    svg << "<text x='" << Number(left + kPanelWidth / 2) << "' y='" << kTop - 10
        << "' text-anchor='middle' font-size='16' font-weight='bold'>" << mouse << " — " << records.size()
        << " records</text>\n";
    // Grid and tick labels in mickeys.
    double step = TickStep(span);
    // The lowest mickey values shown on each axis; grid lines start at the first multiple of step
    // at or above them and run across the span.
    double x0 = centreX - span / 2, y0 = centreY - span / 2;
    for (double t = std::ceil(x0 / step) * step; t <= x0 + span; t += step) {
        svg << "<line x1='" << Number(sx(t)) << "' y1='" << kTop << "' x2='" << Number(sx(t)) << "' y2='"
            << kTop + kPanelHeight << "' stroke='" << (t == 0 ? "#bbb" : "#e6e6e6") << "'/>\n";
        svg << "<text x='" << Number(sx(t)) << "' y='" << kTop + kPanelHeight + 14
            << "' text-anchor='middle' font-size='10' fill='#666'>" << Tick(t) << "</text>\n";
    }
    for (double t = std::ceil(y0 / step) * step; t <= y0 + span; t += step) {
        svg << "<line x1='" << Number(left) << "' y1='" << Number(sy(t)) << "' x2='" << Number(left + kPanelWidth)
            << "' y2='" << Number(sy(t)) << "' stroke='" << (t == 0 ? "#bbb" : "#e6e6e6") << "'/>\n";
        svg << "<text x='" << Number(left - 4) << "' y='" << Number(sy(t) + 3)
            << "' text-anchor='end' font-size='10' fill='#666'>" << Tick(t) << "</text>\n";
    }
    // The path, with a dot at each record.
    svg << "<polyline fill='none' stroke='#333' stroke-width='2' stroke-linejoin='round' points='";
    for (const Point& p : path) svg << Number(sx(p.x)) << "," << Number(sy(p.y)) << " ";
    svg << "'/>\n";
    // Dots start at index 1, so the start point carries only its larger start mark.
    for (size_t i = 1; i < path.size(); ++i) {
        svg << "<circle cx='" << Number(sx(path[i].x)) << "' cy='" << Number(sy(path[i].y))
            << "' r='1.8' fill='#333'/>\n";
    }
    svg << "<circle cx='" << Number(sx(0)) << "' cy='" << Number(sy(0))
        << "' r='5' fill='black'><title>start</title></circle>\n<text x='" << Number(sx(0) - 8) << "' y='"
        << Number(sy(0) + 4) << "' text-anchor='end' font-size='11'>start</text>\n";
    svg << "<rect x='" << Number(sx(path.back().x) - 5) << "' y='" << Number(sy(path.back().y) - 5)
        << "' width='10' height='10' fill='black'><title>end</title></rect>\n<text x='"
        << Number(sx(path.back().x) - 8) << "' y='" << Number(sy(path.back().y) + 4)
        << "' text-anchor='end' font-size='11'>end</text>\n";
    // Presses, releases and wheel steps where the pointer was when they came;
    // marks at one place line up to the right, in the order they came.
    std::map<std::pair<long, long>, int> marksAt;
    for (size_t i = 0; i < records.size(); ++i) {
        const MOUSE_INPUT_DATA& r = records[i].data;
        // Marks go where record i left the pointer, not where it started.
        double x = sx(path[i + 1].x), y = sy(path[i + 1].y);
        int& marks = marksAt[{std::lround(x), std::lround(y)}];
        for (int b = 0; b < 5; ++b) {
            // The first mark sits 10 px right of and 12 px above the point, and each mark already
            // there moves it 16 px further right.
            double ox = x + 10 + 16 * marks, oy = y - 12;
            if (r.ButtonFlags & (1u << (2 * b))) {
                svg << "<circle cx='" << Number(ox) << "' cy='" << Number(oy) << "' r='7' fill='" << kButtons[b].colour
                    << "'><title>" << kButtons[b].name << " down</title></circle>\n<text x='" << Number(ox) << "' y='"
                    << Number(oy + 3.5) << "' text-anchor='middle' font-size='9' fill='white' font-weight='bold'>"
                    << kButtons[b].label << "</text>\n";
                ++marks;
            }
            if (r.ButtonFlags & (1u << (2 * b + 1))) {
                svg << "<circle cx='" << Number(ox) << "' cy='" << Number(oy) << "' r='6' fill='white' stroke='"
                    << kButtons[b].colour << "' stroke-width='2'><title>" << kButtons[b].name
                    << " up</title></circle>\n";
                ++marks;
            }
        }
        if (r.ButtonFlags & MOUSE_WHEEL) {
            // ButtonData is read as a signed 16-bit value and divided by 120 per wheel detent, so
            // 240 gives +2 and -120 gives -1.
            int steps = static_cast<SHORT>(r.ButtonData) / 120;
            double ox = x + 10 + 16 * marks, oy = y - 12;
            ++marks;
            // Away from the user points up.
            const char* shape = steps > 0 ? "0,-8 -6,4 6,4" : "0,8 -6,-4 6,-4";
            svg << "<polygon transform='translate(" << Number(ox) << "," << Number(oy) << ")' points='" << shape
                << "' fill='#8c564b'><title>wheel " << (steps > 0 ? "+" : "") << steps << "</title></polygon>\n"
                << "<text x='" << Number(ox) << "' y='" << Number(oy + 18)
                << "' text-anchor='middle' font-size='9' fill='#8c564b'>" << (steps > 0 ? "+" : "") << steps
                << "</text>\n";
        }
    }
    svg << "</g>\n";
}

}  // namespace

std::string PlotPaths(const std::vector<std::string>& mice,
                      const std::map<std::string, std::vector<TimedRecord>>& records) {
    // The page is at least one panel wide even with no mice, so the legend still fits.
    size_t panels = std::max<size_t>(mice.size(), 1);
    // Example: two mice give 48 + 2 × 488 = 1024 px wide, and any count gives 64 + 440 + 30 + 92 =
    // 626 px high.
    double width = kMargin + panels * (kPanelWidth + kMargin);
    double height = kTop + kPanelHeight + 30 + kLegendHeight;
    std::ostringstream svg;
    svg << "<?xml version='1.0' encoding='UTF-8'?>\n"
        << "<svg xmlns='http://www.w3.org/2000/svg' width='" << width << "' height='" << height << "' viewBox='0 0 "
        << width << " " << height << "' font-family='DejaVu Sans, Verdana, sans-serif'>\n"
        << "<rect width='100%' height='100%' fill='white'/>\n"
        << "<text x='" << kMargin << "' y='24' font-size='18'>The pointer's path per mouse, in mickeys from where it "
           "started (y grows downward, as on the screen)</text>\n";
    // Lends a mouse that has no records an empty list, and Panel then draws only its start and end
    // marks at the origin.
    static const std::vector<TimedRecord> none;
    for (size_t i = 0; i < mice.size(); ++i) {
        auto found = records.find(mice[i]);
        Panel(svg, mice[i], found == records.end() ? none : found->second, kMargin + i * (kPanelWidth + kMargin));
    }
    // The legend.
    double y = kTop + kPanelHeight + 44;
    double x = kMargin;
    svg << "<text x='" << x << "' y='" << y + 4 << "' font-size='12'>Marks sit right of the point where the "
        << "record came, in the order they came:</text>\n";
    y += 22;
    for (const Button& b : kButtons) {
        svg << "<circle cx='" << x + 7 << "' cy='" << y << "' r='7' fill='" << b.colour << "'/><text x='" << x + 7
            << "' y='" << y + 3.5 << "' text-anchor='middle' font-size='9' fill='white' font-weight='bold'>" << b.label
            << "</text><text x='" << x + 18 << "' y='" << y + 4 << "' font-size='12'>" << b.name << " down</text>\n";
        // Five button entries at 112 px each fill one row.
        x += 112;
    }
    y += 24;
    x = kMargin;
    svg << "<circle cx='" << x + 6 << "' cy='" << y << "' r='6' fill='white' stroke='#555' stroke-width='2'/>"
        << "<text x='" << x + 18 << "' y='" << y + 4 << "' font-size='12'>released (in the button's colour)</text>\n";
    x += 250;
    svg << "<polygon transform='translate(" << x + 6 << "," << y << ")' points='0,-8 -6,4 6,4' fill='#8c564b'/>"
        << "<polygon transform='translate(" << x + 22 << "," << y << ")' points='0,8 -6,-4 6,-4' fill='#8c564b'/>"
        << "<text x='" << x + 34 << "' y='" << y + 4
        << "' font-size='12'>wheel steps away from / towards the user</text>\n";
    svg << "</svg>\n";
    return svg.str();
}

}  // namespace mousesim
