#pragma once

#include <QObject>
#include <QString>

// Shows a folder in the desktop's file manager and tells when none showed it.
//
// The desktop's own opener decides which file manager that is; whether it
// found one is known only when it answers, some time after Open returns.
class FolderOpener : public QObject {
    Q_OBJECT

public:
    explicit FolderOpener(QObject* parent = nullptr);
    ~FolderOpener() override;

    // Asks for `folder` (an absolute path) to be shown. Returns at once; the
    // answer comes as failed() on this object's thread, or not at all when a
    // file manager took the folder.
    void Open(const QString& folder);

signals:
    // No file manager showed `folder`; the cause is in the log.
    void failed(const QString& folder);
};
