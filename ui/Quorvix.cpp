#include "Quorvix.h"

#include "ui_quorvix.h"

Quorvix::Quorvix(QWidget* parent, Qt::WindowFlags flags)
    : QDialog(parent, flags)
    , ui(std::make_unique<Ui::QuorvixClass>())
{
    ui->setupUi(this);
    // A plain top-level window: no context-help button, and not resizable
    // (X11 has no fixed-size hint, so the size itself is fixed).
    setWindowFlags(Qt::Window | Qt::MSWindowsFixedSizeDialogHint);
    setFixedSize(size());
    connect(ui->btnCamera, &QToolButton::clicked, this, &Quorvix::OnCamera);
    connect(ui->btnScreen, &QToolButton::clicked, this, &Quorvix::OnScreen);
}

Quorvix::~Quorvix() = default;

// The recorder windows are opened here once they exist; until then choosing a
// mode leaves this window as it is.
int Quorvix::OnCamera()
{
    return 0;
}

int Quorvix::OnScreen()
{
    return 0;
}
