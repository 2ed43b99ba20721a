/*
 * Builds a copy of the screen factories in which each empty function is replaced by the program's
 * own, and each filled one is kept. The Google token and cancel go through the GoogleSignIn
 * singleton. The conversation, contact editor and settings factories build views over the given
 * repository and model. A caller can therefore substitute any single piece.
 */
#include "ScreenFactories.h"

#include "Conversation/ConversationView.h"
#include "Conversation/ListeningBar.h"
#include "Conversation/TextSettingsPanel.h"
#include "Settings/ContactEditorView.h"
#include "Settings/SettingsView.h"
#include "Settings/SettingsViewParts.h"
#include "UiState/AppModel.h"
#include "Screens/GoogleSignIn.h"


ScreenFactories ScreenFactories::withDefaults(ChatRepository &repository, AppModel &model) const
{
    ScreenFactories out = *this;
    if (!out.googleToken)
        out.googleToken = [] { return GoogleSignIn::instance()->idToken(); };
    if (!out.cancelGoogle)
        out.cancelGoogle = [] { GoogleSignIn::instance()->cancel(); };
    // The repository and the model outlive every screen of the main window.
    ChatRepository *repo = &repository;
    // The pointers are captured by value, so each factory stays usable after this call returns;
    // that relies on the lifetime stated above.
    AppModel *appModel = &model;
    if (!out.conversation)
        out.conversation = [repo, appModel](QString botId) -> QWidget * {
            return new ConversationView(repo, appModel, std::move(botId));
        };
    if (!out.contactEditor)
        out.contactEditor = [repo, appModel](std::optional<QString> botId) -> QDialog * {
            return new ContactEditorView(repo, appModel, std::move(botId));
        };
    if (!out.settings)
        out.settings = [repo, appModel]() -> QDialog * { return new SettingsView(repo, appModel); };
    if (!out.opener)
        out.opener = defaultUrlOpener();
    return out;
}
