#pragma once

#include <functional>
#include <memory>

#include <QFrame>
#include <QRect>
#include <QSize>
#include <QVector>

#include "RegionLocater.h"

namespace Ui {
class ScreenPanel;
}

class QSoundEffect;
class VisualOutline;

// The panel of the screen recorder window on which the user chooses what to
// record: the frame rate, and either the whole screen scaled to one of eight
// output sizes or a free region recorded at its own size. Apply turns the
// choice into what a recording needs.
class ScreenPanel : public QFrame {
    Q_OBJECT

public:
    enum SourceMode { WholeScreen = 0, FreeRegion = 1 };

    explicit ScreenPanel(QWidget* parent = nullptr);
    ~ScreenPanel() override;

    // The recorder window, hidden while a region is picked. Not owned.
    void SetOwner(QWidget* owner);
    // For a desktop that lets the toolkit neither read the screen nor place
    // windows on it (Wayland): the whole screen's size (in the pixels regions
    // are measured in) and the region picker's still come from the
    // recording's screen source, and the outline, a window laid over the
    // screen, is not offered.
    void UseScreenSource(const ScreenStill& still, std::function<QSize()> size);
    // Reads the settings for the next recording: frame rate, capture region
    // (physical pixels of the primary screen, or the screen source's pixels),
    // output size and source mode. Each mode keeps its own choice: recording
    // the whole screen leaves the free region as it was.
    int Apply();
    int GetFrameRate() const { return m_frameRate; }
    QRect GetRegion() const { return m_region; }
    QSize GetOutputSize() const { return m_outputSize; }
    int GetSourceMode() const { return m_sourceMode; }
    // Hides the desktop outline of the free region.
    void HideOutline();
    // A region is being picked (the picker runs its own event loop).
    bool IsPicking() const { return m_picking; }

public slots:
    int OnSelectRegion();
    int OnSourceMode();
    int OnShowOutline();
    int OnRatioChanged(int index);
    int OnResolutionChanged(int index);

private:
    // Writes the free region on its button.
    void ShowFreeRegion();
    // Takes the choices of the last run from the program's store, each one
    // that is still valid (a region that no longer lies on the screen, a rate
    // or a size the panel does not offer keep their defaults).
    void RestoreChoices();
    // Keeps the current choices in the program's store (when there is one).
    void SaveChoices();

    std::unique_ptr<Ui::ScreenPanel> ui;
    QWidget* m_owner = nullptr; // not owned
    QVector<QSize> m_sizes43;
    QVector<QSize> m_sizes169;
    // Top-level window of its own; lives as long as the panel, which lives as
    // long as its recorder window.
    std::unique_ptr<VisualOutline> m_outline;
    // Plays beyond the picker's life, so it belongs to the panel.
    QSoundEffect* m_shutter = nullptr; // child of the panel
    int m_frameRate = 25;
    // The free region's own choice, kept while the whole screen is recorded
    // (the whole screen's ratio and size stay in their boxes).
    QRect m_freeRegion{0, 0, 640, 480};
    // What the next recording takes, set by Apply.
    QRect m_region{0, 0, 640, 480};
    QSize m_outputSize{640, 480};
    int m_sourceMode = FreeRegion;
    bool m_picking = false;
    // Set once the panel shows its first choices: changes from then on are
    // the user's and are kept.
    bool m_ready = false;
    // Set by UseScreenSource.
    bool m_hasStill = false;
    ScreenStill m_still;
    std::function<QSize()> m_screenSize;
};
