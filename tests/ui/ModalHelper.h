#pragma once
// Acts on a modal dialog while the code under test is blocked in its exec().

#include <QApplication>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <functional>

// Pollers still waiting for their dialog; a test's cleanup stops them with stopWatchingModals().
inline QList<QPointer<QTimer>> &modalPollers()
{
    static QList<QPointer<QTimer>> pollers;
    return pollers;
}

inline void stopWatchingModals()
{
    for (const QPointer<QTimer> &poll : modalPollers())
        delete poll.data();
    modalPollers().clear();
}

// Runs `action` once, as soon as a modal widget of type T is the active modal widget (gives up after 10 s).
template<typename T>
void whenModalShows(std::function<void(T *)> action)
{
    auto *poll = new QTimer;
    auto attempts = std::make_shared<int>(0);
    poll->setInterval(5);
    QObject::connect(poll, &QTimer::timeout, [poll, attempts, action] {
        T *modal = qobject_cast<T *>(QApplication::activeModalWidget());
        if (!modal && ++*attempts < 2000)
            return;
        poll->stop();
        poll->deleteLater();
        if (modal)
            action(modal);
    });
    modalPollers() << poll;
    poll->start();
}

// Makes `window` the active window, so that its shortcuts take key presses.
inline void activate(QWidget *window)
{
    window->show();
    QApplication::setActiveWindow(window);
}
