// The shared dialogs of the client library, installed where the library asks the user:
//
//   int main(int argc, char** argv) {
//     QApplication app(argc, argv);
//     InitializeTarvikAPI();
//     platform::set_prompts(platform::make_qt_prompts(tray));  // message boxes, balloons
//     InstallClientDialogs();  // sign-in window and file-password prompt
//     ...
//   }
//
// After that TTarvik::ShowSignInDialog shows TSignInForm (sign_in_form.h), and
// AskFilePassword / AskFilePasswordNonModal show TFileDecryptionForm
// (file_decryption_form.h). Both may be asked from any thread: the window opens on the
// GUI thread while the asking thread waits (a sign-in or a modal password prompt at most
// platform::kDefaultPromptTimeout, the drive's prompt its own time-out); a window whose
// caller stopped waiting closes itself as cancelled.
//
// The other forms are created by the programs themselves: TConnectionSettingsForm
// (connection_settings_form.h), TAttrForm (file_attributes_form.h), TAboutForm
// (about_form.h), CheckForUpdate (check_update.h). The browser sign-in (oauth_login_form.h)
// needs Qt WebEngine, which wants Qt::AA_ShareOpenGLContexts set before the
// QApplication is made (PrepareClientDialogs), and QTWEBENGINE_CHROMIUM_FLAGS=--no-sandbox
// when the program runs as root.
#pragma once

// Sets what Qt WebEngine needs before the application object exists; call first in main.
void PrepareClientDialogs();
// Installs the sign-in and file-password hooks of the client library.
void InstallClientDialogs();
// Removes them again (the library then answers "not signed in" and "cancelled").
void RemoveClientDialogs();
