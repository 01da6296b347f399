// pantilt plot on the slip demo's trace: every latch mark lies where the trace's XLATCH folds to,
// on the position curve; the finding is marked where the pan was and labelled with its text;
// the endless pan shows no jump of a revolution; and the picture has the marks' colours at the
// marks' places.
#include <cairo.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern "C" {
#include "output/plot.h"
#include "output/plot_trace.h"
}

namespace {

constexpr uint32_t revolution = 230400;

// The trace as its rows say, read here on its own (not through the plot's reader).
struct row {
    double t;
    int axis;
    std::string pos, latch, event;
};

std::vector<std::string> csv_fields(const std::string &line) {
    std::vector<std::string> out(1);
    bool quoted = false;
    for (size_t i = 0; i < line.size(); i++) {
        char c = line[i];
        if (quoted && c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
            out.back() += '"';
            i++;
        } else if (c == '"') {
            quoted = !quoted;
        } else if (c == ',' && !quoted) {
            out.emplace_back();
        } else {
            out.back() += c;
        }
    }
    return out;
}

std::vector<row> read_rows(const std::string &path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    std::vector<row> rows;
    while (std::getline(in, line)) {
        auto f = csv_fields(line);
        if (f.size() < 7) continue;
        rows.push_back({std::stod(f[0]), f[1] == "tilt" ? 1 : 0, f[2], f[5], f[6]});
    }
    return rows;
}

double at(const GArray *a, guint i) {
    return g_array_index(a, double, i);
}

// The drawn position of an axis at the poll of time t (the latest at or before it).
double drawn_pos_at(const plot_axis &a, double t) {
    double v = std::nan("");
    for (guint i = 0; i < a.t->len && at(a.t, i) <= t; i++)
        v = at(a.pos, i);
    return v;
}

struct loaded {
    plot_trace tr{};
    bool ok = false;
    explicit loaded(const std::string &path, const char *keyfile = nullptr) {
        ok = plot_trace_load(&tr, path.c_str(), keyfile) == 0;
    }
    ~loaded() { plot_trace_free(&tr); }
};

class SlipPlot : public ::testing::Test {
  protected:
    void SetUp() override {
        path = PLOT_SLIP_TRACE;  // made by the test plot.slip_demo_trace
        rows = read_rows(path);
        ASSERT_GT(rows.size(), 100u) << path;
    }
    std::string path;
    std::vector<row> rows;
};

TEST_F(SlipPlot, LatchesAreFoldedOntoThePositionCurve) {
    loaded l(path);
    ASSERT_TRUE(l.ok);
    for (int axis = 0; axis < 2; axis++) {
        const plot_axis &a = l.tr.axis[axis];
        ASSERT_TRUE(a.geo.known) << "the tool's trace gives the axis geometry";
        EXPECT_EQ(a.geo.rotation_steps, revolution);
        std::vector<row> latches;
        for (const row &r : rows)
            if (r.axis == axis && !r.latch.empty()) latches.push_back(r);
        ASSERT_EQ(a.latch->len, latches.size()) << "axis " << axis;
        ASSERT_GE(latches.size(), 2u);
        for (guint i = 0; i < a.latch->len; i++) {
            const row &r = latches[i];
            long raw = std::stol(r.latch);
            double drawn = at(a.latch, i);
            EXPECT_DOUBLE_EQ(at(a.latch_t, i), r.t);
            // the same place in the revolution as the controller latched
            EXPECT_EQ(plot_fold((int64_t)llround(drawn), revolution), plot_fold(raw, revolution))
                << "axis " << axis << " latch " << raw << " at " << r.t;
            // and where the axis was: within one poll's travel of its position, not a revolution off
            double pos = drawn_pos_at(a, r.t);
            EXPECT_LT(std::fabs(drawn - pos), 4000) << "axis " << axis << " latch " << raw << " drawn at "
                                                    << drawn << ", the axis at " << pos;
        }
    }
    // The pan's latch on the far side of 0 (XLATCH 210400) is drawn at -20000.
    const plot_axis &pan = l.tr.axis[0];
    bool below_zero = false;
    for (guint i = 0; i < pan.latch->len; i++)
        below_zero |= std::lround(at(pan.latch, i)) == -20000 && at(pan.latch_raw, i) == 210400;
    EXPECT_TRUE(below_zero) << "the pan latch at 210400 folds to -20000 microsteps";
}

TEST_F(SlipPlot, EndlessPanHasNoJumpOfARevolution) {
    loaded l(path);
    ASSERT_TRUE(l.ok);
    const plot_axis &pan = l.tr.axis[0];
    bool raw_wraps = false;
    long last_raw = 0;
    bool have = false;
    for (const row &r : rows) {
        if (r.axis != 0 || r.pos.empty()) continue;
        long p = std::stol(r.pos);
        raw_wraps |= have && std::labs(p - last_raw) > (long)revolution / 2;
        last_raw = p;
        have = true;
    }
    ASSERT_TRUE(raw_wraps) << "the trace's pan passes below 0 (folded to the top of the revolution)";
    double lo = 1e300, hi = -1e300;
    for (guint i = 1; i < pan.pos->len; i++) {
        EXPECT_LT(std::fabs(at(pan.pos, i) - at(pan.pos, i - 1)), 10000) << "at " << at(pan.t, i);
        lo = std::fmin(lo, at(pan.pos, i));
        hi = std::fmax(hi, at(pan.pos, i));
    }
    EXPECT_NEAR(lo, -20000, 1);
    EXPECT_NEAR(hi, 20000, 1);
    EXPECT_NEAR(plot_degrees(&pan, -20000), -31.25, 1e-9);
}

TEST_F(SlipPlot, FindingsKeepTheirTextAndPlace) {
    loaded l(path);
    ASSERT_TRUE(l.ok);
    std::vector<row> findings;
    for (const row &r : rows)
        if (r.event.rfind("finding: ", 0) == 0) findings.push_back(r);
    ASSERT_GE(findings.size(), 1u);
    ASSERT_EQ(l.tr.findings->len, findings.size());
    for (guint i = 0; i < l.tr.findings->len; i++) {
        const plot_finding &f = g_array_index(l.tr.findings, plot_finding, i);
        EXPECT_EQ(f.axis, findings[i].axis);
        EXPECT_DOUBLE_EQ(f.t, findings[i].t);
        EXPECT_EQ(std::string(f.text), findings[i].event.substr(9));
        EXPECT_DOUBLE_EQ(f.y, drawn_pos_at(l.tr.axis[f.axis], f.t));
    }
    EXPECT_EQ(std::string(g_array_index(l.tr.findings, plot_finding, 0).text).rfind("PAN init neg ", 0), 0u);
}

// A pixel of the picture near (x, y) within r pixels that is close to the colour.
bool colour_near(cairo_surface_t *s, double x, double y, int r, unsigned char cr, unsigned char cg,
                 unsigned char cb) {
    int w = cairo_image_surface_get_width(s), h = cairo_image_surface_get_height(s);
    int stride = cairo_image_surface_get_stride(s);
    const unsigned char *data = cairo_image_surface_get_data(s);
    for (int py = (int)y - r; py <= (int)y + r; py++)
        for (int px = (int)x - r; px <= (int)x + r; px++) {
            if (px < 0 || py < 0 || px >= w || py >= h) continue;
            uint32_t v;
            std::memcpy(&v, data + py * stride + px * 4, 4);  // native-endian ARGB
            int pr = (v >> 16) & 0xff, pg = (v >> 8) & 0xff, pb = v & 0xff;
            if (std::abs(pr - cr) < 40 && std::abs(pg - cg) < 40 && std::abs(pb - cb) < 40) return true;
        }
    return false;
}

TEST_F(SlipPlot, PictureHasTheMarksWhereTheTraceSays) {
    loaded l(path);
    ASSERT_TRUE(l.ok);
    std::string png = "slip.png";
    plot_layout layout{};
    ASSERT_EQ(plot_render(&l.tr, png.c_str(), "pngcairo", &layout), 0);
    cairo_surface_t *s = cairo_image_surface_create_from_png(png.c_str());
    ASSERT_EQ(cairo_surface_status(s), CAIRO_STATUS_SUCCESS) << png;
    cairo_surface_flush(s);
    EXPECT_EQ(cairo_image_surface_get_width(s), layout.width);
    EXPECT_EQ(cairo_image_surface_get_height(s), layout.height);

    for (int axis = 0; axis < 2; axis++) {
        const plot_axis &a = l.tr.axis[axis];
        const plot_frame &f = layout.panel[axis];
        // the frame's left edge is black where the layout says it is
        EXPECT_TRUE(colour_near(s, f.left, (f.top + f.bottom) / 2 + 3, 1, 60, 60, 60)) << "axis " << axis;
        EXPECT_FALSE(colour_near(s, f.left - 6, (f.top + f.bottom) / 2 + 3, 1, 60, 60, 60)) << "axis " << axis;
        for (guint i = 0; i < a.latch->len; i++) {
            double x, y;
            plot_to_pixel(&f, at(a.latch_t, i), at(a.latch, i), &x, &y);
            ASSERT_GE(y, f.top);
            ASSERT_LE(y, f.bottom);
            // the green circle around the point, and not at the old unfolded place
            EXPECT_TRUE(colour_near(s, x, y, 14, 0, 150, 40)) << "axis " << axis << " latch " << i;
        }
    }
    const plot_frame &pan = layout.panel[0];
    for (guint i = 0; i < l.tr.findings->len; i++) {
        const plot_finding &fd = g_array_index(l.tr.findings, plot_finding, i);
        double x, y;
        plot_to_pixel(&layout.panel[fd.axis], fd.t, fd.y, &x, &y);
        EXPECT_TRUE(colour_near(s, x, y, 3, 220, 0, 0)) << "finding " << i << " mark";
    }
    // No mark of a latch sits where the raw XLATCH would have put it (off the panel's range).
    double lo, hi, step;
    plot_axis_range(&l.tr.axis[0], &lo, &hi, &step);
    EXPECT_LT(hi, 210400) << "the pan's panel does not reach the unfolded latch value";
    EXPECT_DOUBLE_EQ(pan.y1, hi);
    cairo_surface_destroy(s);
}

// The SVG's texts, entities decoded, with their fill colour.
std::vector<std::pair<std::string, std::string>> svg_texts(const std::string &svg) {
    std::vector<std::pair<std::string, std::string>> out;
    size_t at_ = 0;
    while ((at_ = svg.find("<text", at_)) != std::string::npos) {
        size_t fill = svg.find("fill=\"", at_);
        size_t span = svg.find("<tspan", at_);
        size_t start = svg.find('>', span) + 1, end = svg.find("</tspan>", start);
        std::string colour = svg.substr(fill + 6, 7), text;
        for (size_t i = start; i < end;) {
            if (svg.compare(i, 3, "&#x") == 0) {
                size_t semi = svg.find(';', i);
                unsigned long cp = std::stoul(svg.substr(i + 3, semi - i - 3), nullptr, 16);
                char buf[8];
                int n = g_unichar_to_utf8((gunichar)cp, buf);
                text.append(buf, (size_t)n);
                i = semi + 1;
            } else {
                text += svg[i++];
            }
        }
        out.emplace_back(colour, text);
        at_ = end;
    }
    return out;
}

TEST_F(SlipPlot, SvgCarriesTitleLabelsAndTheFullList) {
    loaded l(path);
    ASSERT_TRUE(l.ok);
    std::string file = "slip.svg";
    plot_layout layout{};
    ASSERT_EQ(plot_render(&l.tr, file.c_str(), "svg", &layout), 0);
    std::ifstream in(file);
    std::stringstream ss;
    ss << in.rdbuf();
    auto texts = svg_texts(ss.str());
    const plot_finding &f = g_array_index(l.tr.findings, plot_finding, 0);
    bool title = false, label = false, listed = false, degrees = false;
    std::vector<std::string> tilt_ticks;
    for (auto &[colour, text] : texts) {
        title |= text.rfind("slip.csv: pantilt --trace, ", 0) == 0 && text.find(" s to ") != std::string::npos;
        label |= colour == "#DC0000" && text.rfind("1 PAN init neg", 0) == 0;
        listed |= text.find(f.text) != std::string::npos && text.rfind("1 ", 0) == 0;
        degrees |= text == "-30°";
    }
    EXPECT_TRUE(title);
    EXPECT_TRUE(label) << "the finding's mark is labelled with its text";
    EXPECT_TRUE(listed) << "the full text is in the list under the plot";
    EXPECT_TRUE(degrees) << "the pan's degree scale";
}

// A resting axis still gets tick labels that differ.
TEST(PlotScale, TickLabelsDifferOnARestingAxis) {
    char file[] = "/tmp/plot_rest_XXXXXX.csv";
    int fd = mkstemps(file, 4);
    ASSERT_GE(fd, 0);
    FILE *f = fdopen(fd, "w");
    fputs("time_s,axis,pos,status,motion,latch,event\n", f);
    for (int i = 0; i < 50; i++)
        fprintf(f, "%d.000000,tilt,57600,ok,standstill,,\n", i);
    fclose(f);
    struct {
        const char *keyfile;
        double least_span;
    } cases[] = {{nullptr, 400}, {MCPT_EXAMPLES "/pantilt.conf", 2560}};
    for (auto &c : cases) {
        loaded l(file, c.keyfile);
        ASSERT_TRUE(l.ok);
        double lo, hi, step;
        plot_axis_range(&l.tr.axis[1], &lo, &hi, &step);
        EXPECT_GE(hi - lo, c.least_span);
        EXPECT_GE(step, 1);
        std::vector<std::string> labels;
        for (double v = std::ceil(lo / step) * step; v <= hi; v += step) {
            char buf[32];
            std::snprintf(buf, sizeof buf, "%.0f", v);
            for (auto &other : labels)
                EXPECT_NE(other, buf);
            labels.emplace_back(buf);
        }
        EXPECT_GE(labels.size(), 4u);
        EXPECT_LE(labels.size(), 12u);
    }
    std::remove(file);
}

TEST(PlotScale, FoldShortenAndSteps) {
    EXPECT_EQ(plot_fold(-100, revolution), revolution - 100);
    EXPECT_EQ(plot_fold(465000, revolution), 465000 - 2 * revolution);
    EXPECT_EQ(plot_fold(0, revolution), 0u);
    struct {
        const char *text;
        unsigned most;
        const char *want;
    } cases[] = {
        {"PAN init neg 11598 out of range (9100..10100)", 34, "PAN init neg 11598 out of range…"},
        {"short", 34, "short"},
        {"Missing Pan sensor triggers, possible motor failure!", 20, "Missing Pan sensor…"},
        {"abcdefghijklmnopqrstuvwxyz", 10, "abcdefghi…"},
    };
    for (auto &c : cases) {
        char out[128];
        EXPECT_STREQ(plot_shorten(c.text, c.most, out, sizeof out), c.want) << c.text;
    }
    EXPECT_EQ(plot_tick_step(3000, 6), 500);
    EXPECT_EQ(plot_tick_step(3, 6), 1);
    EXPECT_EQ(plot_degree_step(75, 6), 15);
    EXPECT_EQ(plot_degree_step(4, 6), 1);
}

}  // namespace
