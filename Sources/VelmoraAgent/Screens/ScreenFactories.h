// What the screens get from outside: the Google step of the sign-in, the conversation on the
// right of the main view, the two sheets over it and the opener of download pages. Every
// piece left empty is filled by withDefaults().
#pragma once

#include "UiState/UrlOpener.h"

#include <QCoroTask>
#include <QString>

#include <functional>
#include <optional>

class AppModel;
class ChatRepository;
class QDialog;
class QWidget;

struct ScreenFactories {
    // The Google ID token from the browser, or GoogleSignIn::Failure thrown.
    using GoogleToken = std::function<QCoro::Task<QString>()>;
    // The conversation of an existing contact.
    using Conversation = std::function<QWidget *(QString botId)>;
    // The contact editor: an existing contact, or a new one when the id is absent.
    using ContactEditor = std::function<QDialog *(std::optional<QString> botId)>;
    using Settings = std::function<QDialog *()>;

    GoogleToken googleToken;
    std::function<void()> cancelGoogle;
    Conversation conversation;
    ContactEditor contactEditor;
    Settings settings;
    UrlOpener opener;

    // A copy with every empty piece set to the program's own.
    [[nodiscard]] ScreenFactories withDefaults(ChatRepository &repository, AppModel &model) const;
};
