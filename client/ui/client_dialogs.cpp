/*
 * Connects the client library's sign-in and file-password requests to this program's forms and
 * disconnects them again. The sign-in hook runs its dialog on the main thread while the caller
 * waits.
 */
#include "client/ui/client_dialogs.h"

#include "client/tarvik_api.h"
#include "client/tarvik_api_methods.h"
#include "client/ui/file_decryption_form.h"
#include "client/ui/sign_in_form.h"
#include "platform/main_thread.h"
#include "platform/prompts.h"

#include <QCoreApplication>

void PrepareClientDialogs() { QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts); }

void InstallClientDialogs() {
  SetSignInDialogHook([](TTarvik&) {
    // The asking thread may be any worker: the window belongs to the GUI thread.
    std::function<bool()> show = [] { return ExecuteSignInDialog(); };
    // An empty result counts as false, which is a refused sign-in.
    return platform::call_on_main_thread(std::move(show), platform::kDefaultPromptTimeout)
        .value_or(false);
  });
  SetFilePasswordHook(ShowFileDecryptionForm);
}

void RemoveClientDialogs() {
  SetSignInDialogHook(nullptr);
  SetFilePasswordHook(nullptr);
}
