#pragma once
// Answers to the hub's modal questions in window tests, given from the event loop once a question is
// open, so that a test held in the question's own event loop goes on.

#include "QMsgBox.h"
#include "UpgradeDialog.h"

#include <QAbstractButton>
#include <QApplication>
#include <QPointer>
#include <QTimer>

#include <functional>

// Runs answer once on the next modal question of this kind, as soon as it is open.
template<typename Question>
void answerNext(std::function<void(Question *)> answer)
{
    auto *poll = new QTimer(qApp);
    QObject::connect(poll, &QTimer::timeout, poll, [poll, answer] {
        auto *question = qobject_cast<Question *>(QApplication::activeModalWidget());
        if (!question)
            return;
        poll->stop();
        poll->deleteLater();
        answer(question);
    });
    poll->start(20);
}

// Answers the next question of the hub's message box: OK, or cancel.
inline void answerMessageBox(bool accept)
{
    answerNext<QMsgBox>([accept](QMsgBox *box) {
        box->findChild<QAbstractButton *>(accept ? "QB_next" : "QB_cancel")->click();
    });
}

// Answers the next firmware prompt: with the data-loss confirmation ticked and "update", or "cancel".
inline void answerPrompt(bool accept)
{
    answerNext<UpgradeDialog>([accept](UpgradeDialog *dialog) {
        if (accept) {
            dialog->findChild<QAbstractButton *>("QBtn_upgrade_sure")->click();
            dialog->findChild<QAbstractButton *>("QBtn_upgrade")->click();
        } else {
            dialog->findChild<QAbstractButton *>("QBtn_Cancel")->click();
        }
    });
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
