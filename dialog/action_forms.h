// Puts the forms of the action verbs into the program's hooks: the share-link, e-mail,
// fax and group-share forms, the comment editor and comments pane, and the properties
// window. The forms that talk to the server use the data module's client (the comments
// pane keeps its own).
#pragma once

struct TDialogHooks;

void InstallSharingForms(TDialogHooks& Hooks);
void InstallCommentForms(TDialogHooks& Hooks);
void InstallPropertiesForm(TDialogHooks& Hooks);
// All three.
void InstallActionForms(TDialogHooks& Hooks);
