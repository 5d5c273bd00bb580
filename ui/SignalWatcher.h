#pragma once

#include <memory>

#include <QObject>
#include <QString>

class QSocketNotifier;

// Turns the requests to end the program that come as signals (SIGTERM at
// shutdown, SIGHUP at logout or when the terminal goes, SIGINT for Ctrl+C)
// into endRequested() on the thread that started the watcher, so that the
// program ends as when its window is closed: a recording under way is
// finished first. The signal handler only writes the signal's number into a
// pipe that the event loop reads. One watcher per process; use it while the
// application object exists.
class SignalWatcher : public QObject {
    Q_OBJECT

public:
    explicit SignalWatcher(QObject* parent = nullptr);
    // From here on the program is on its way out: a further request to end
    // it changes nothing (the signals it caught are ignored from now on).
    ~SignalWatcher() override;
    SignalWatcher(const SignalWatcher&) = delete;
    SignalWatcher& operator=(const SignalWatcher&) = delete;

    // Catches the signals. 0, or -1 (logged with the cause) when they keep
    // their default action of ending the process at once.
    int Start();

signals:
    // Each caught signal, by its name ("SIGTERM"); every one is passed on,
    // also while the program is already ending.
    void endRequested(const QString& signalName);

private:
    void OnReadable();

    int m_pipe[2] = {-1, -1};
    int m_caught[3] = {}; // the signals whose handler Start set
    std::unique_ptr<QSocketNotifier> m_notifier;
    bool m_started = false;
};
