#pragma once
// Answers to the hub's modal questions in window tests: each helper waits for the next question of
// its kind and answers it once, from the event loop, so that a test blocked in the question's own
// event loop goes on.

#include "QMsgBox.h"
#include "UpgradeDialog.h"

#include <QAbstractButton>
#include <QApplication>
#include <QPointer>
#include <QTimer>

// Answers the next question of the hub's message box: OK, or cancel.
inline void answerMessageBox(bool accept)
{
    auto *poll = new QTimer(qApp);
    QObject::connect(poll, &QTimer::timeout, poll, [poll, accept] {
        auto *box = qobject_cast<QMsgBox *>(QApplication::activeModalWidget());
        if (!box)
            return;
        poll->stop();
        poll->deleteLater();
        box->findChild<QAbstractButton *>(accept ? "QB_next" : "QB_cancel")->click();
    });
    poll->start(20);
}

// Answers the next firmware prompt: with the data-loss confirmation ticked and "update", or "cancel".
inline void answerPrompt(bool accept)
{
    auto *poll = new QTimer(qApp);
    QObject::connect(poll, &QTimer::timeout, poll, [poll, accept] {
        auto *dialog = qobject_cast<UpgradeDialog *>(QApplication::activeModalWidget());
        if (!dialog)
            return;
        poll->stop();
        poll->deleteLater();
        if (accept) {
            dialog->findChild<QAbstractButton *>("QBtn_upgrade_sure")->click();
            dialog->findChild<QAbstractButton *>("QBtn_upgrade")->click();
        } else {
            dialog->findChild<QAbstractButton *>("QBtn_Cancel")->click();
        }
    });
    poll->start(20);
}

// Declines every firmware prompt while it lives, and counts them.
class PromptCounter : public QObject
{
public:
    PromptCounter()
    {
        connect(&poll, &QTimer::timeout, this, [this] {
            auto *dialog = qobject_cast<UpgradeDialog *>(QApplication::activeModalWidget());
            if (!dialog || dialog == last)
                return;
            last = dialog;
            ++seen;
            dialog->findChild<QAbstractButton *>("QBtn_Cancel")->click();
        });
        poll.start(20);
    }
    int seen = 0;

private:
    QTimer poll;
    QPointer<UpgradeDialog> last;
};
