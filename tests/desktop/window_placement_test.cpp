#include "desktop/widgets/WindowPlacement.h"

#include <gtest/gtest.h>

namespace {

using WindowPlacement::besidePanel;
using WindowPlacement::kGap;

// The windows opened from the panel go beside it, on its screen, and never
// over it while the screen has room; without room they cover as little of
// it as the screen allows.
TEST(WindowPlacement, BesideThePanelWhereThereIsRoom)
{
    const QRect screen(0, 0, 1280, 800);
    const QSize graphAll(568, 712), graphAllMinimum(488, 712), settings(388, 330);
    struct Case
    {
        const char *what;
        QRect panel;
        QSize preferred, minimum;
        QRect expected;
    };
    const Case cases[] = {
        // The first start's panel, centred: the graph narrows to fit beside it.
        {"centred panel, Graph All", QRect(504, 250, 272, 300), graphAll, graphAllMinimum,
         QRect(776 + kGap, 88, 1280 - 776 - kGap, 712)},
        {"centred panel, Settings", QRect(504, 250, 272, 300), settings, settings,
         QRect(776 + kGap, 250, 388, 330)},
        {"panel at the left edge", QRect(0, 100, 272, 300), graphAll, graphAllMinimum,
         QRect(272 + kGap, 88, 568, 712)},
        {"panel at the right edge", QRect(1008, 40, 272, 300), graphAll, graphAllMinimum,
         QRect(1008 - kGap - 568, 40, 568, 712)},
        {"wide panel along the top", QRect(0, 0, 1280, 200), settings, settings,
         QRect(0, 200 + kGap, 388, 330)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const QRect frame = besidePanel(c.panel, c.preferred, c.minimum, screen);
        EXPECT_EQ(frame, c.expected);
        EXPECT_TRUE(screen.contains(frame));
        EXPECT_FALSE(frame.intersects(c.panel));
    }
}

TEST(WindowPlacement, WithoutRoomAsFarFromThePanelAsTheScreenAllows)
{
    const QRect screen(0, 0, 800, 600);
    const QRect panel(200, 150, 300, 300);
    const QRect frame = besidePanel(panel, QSize(520, 500), QSize(480, 500), screen);
    EXPECT_TRUE(screen.contains(frame));
    EXPECT_EQ(frame.size(), QSize(520, 500));
    // Against the right edge, where it covers the least of the panel.
    EXPECT_EQ(frame.right(), screen.right());
    const QRect covered = frame.intersected(panel);
    for (int x : {0, 280}) {
        for (int y : {0, 100}) {
            EXPECT_LE(qint64(covered.width()) * covered.height(),
                      qint64(QRect(x, y, 520, 500).intersected(panel).width())
                          * QRect(x, y, 520, 500).intersected(panel).height());
        }
    }
    // A window larger than the screen is cut to it.
    EXPECT_EQ(besidePanel(panel, QSize(1000, 900), QSize(480, 500), screen), screen);
}

} // namespace
