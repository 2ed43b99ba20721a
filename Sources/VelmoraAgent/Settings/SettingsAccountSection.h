// The account card of the settings sheet: who is signed in, today's replies left, and the two
// account actions. The buttons only ask; the sheet confirms and acts.
#pragma once

#include "Account.h"

#include <QWidget>

class SecondaryButton;
class ThemedLabel;

class SettingsAccountSection : public QWidget {
    Q_OBJECT
public:
    explicit SettingsAccountSection(QWidget *parent = nullptr);

    // Updates the texts in place.
    void setAccount(const Account &account);
    // While true the delete button reads "Deleting…" and is disabled.
    void setDeleting(bool deleting);

    // "<left> of <limit> replies left today", without overflow for any numbers.
    static QString allowanceText(const Account &account);

    ThemedLabel *emailLabel() const { return m_email; }
    ThemedLabel *allowanceLabel() const { return m_allowance; }
    SecondaryButton *signOutButton() const { return m_signOut; }
    SecondaryButton *deleteButton() const { return m_delete; }

signals:
    void signOutRequested();
    void deleteRequested();

private:
    ThemedLabel *m_email;
    ThemedLabel *m_allowance;
    SecondaryButton *m_signOut;
    SecondaryButton *m_delete;
};
