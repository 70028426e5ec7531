// The service's records beside files and users: groups and shares, share links and sent
// messages, comments, versions, classification and contacts. One instance a service;
// tests reach it through TestService::records() to set up or inspect state.
#pragma once

#include "testservice/records/comment_store.h"
#include "testservice/records/contact_store.h"
#include "testservice/records/group_store.h"
#include "testservice/records/metadata_store.h"
#include "testservice/records/share_link_store.h"
#include "testservice/records/version_store.h"

namespace testservice {

struct RecordStores {
  GroupStore groups;
  ShareLinkStore links;
  CommentStore comments;
  VersionStore versions;
  MetadataStore metadata;
  ContactStore contacts;
};

}  // namespace testservice
