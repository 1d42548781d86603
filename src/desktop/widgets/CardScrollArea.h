#pragma once

class QScrollArea;
class QWidget;

// A scroll area for a column of cards or tiles: the column takes the area's
// width, and only a column taller than the area scrolls, up and down.
QScrollArea *newCardScrollArea(QWidget *parent);
