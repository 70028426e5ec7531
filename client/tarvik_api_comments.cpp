// TTarvik's comment methods and the address of a file's annotations.
#include "client/tarvik_api.h"

// Each comment method runs one server function through ExecuteFunction and returns whether it
// succeeded; the list and annotations methods then read their results from FXMLResponse, the
// parsed answer of that same call.
bool TTarvik::GetFileComments(const std::string& FileId, std::vector<TFileComment>& FileComments) {
  if (!ExecuteFunction(ssGetFileComments, {FileId})) return false;
  for (const pugi::xml_node& e : FXMLResponse.document_element().child("comments").children()) {
    // Text, whitespace or comment nodes between the entries are skipped, so only element children
    // become comments.
    if (e.type() != pugi::node_element) continue;
    TFileComment comment;
    ReadFileComment(e, comment);
    // Appends without clearing, so anything already in FileComments stays ahead of the new
    // entries.
    FileComments.push_back(std::move(comment));
  }
  return true;
}

bool TTarvik::AddFileComment(const std::string& FileId, const std::string& CommentText) {
  return ExecuteFunction(ssAddFileComment, {FileId, CommentText});
}

bool TTarvik::UpdateFileComment(const std::string& CommentId, const std::string& CommentText) {
  return ExecuteFunction(ssUpdateFileComment, {CommentId, CommentText});
}

bool TTarvik::DeleteFileComment(const std::string& CommentId) {
  return ExecuteFunction(ssDeleteFileComment, {CommentId});
}

bool TTarvik::GetFileAnnotationsUrl(const std::string& FileId, std::string& AnnotationsUrl) {
  // Cleared first, so a failed call leaves it empty.
  AnnotationsUrl.clear();
  if (!ExecuteFunction(ssGetDocumentAnnotationsUrl, {FileId, "0", "y"})) return false;
  // A missing url element yields an empty string, not a failure.
  AnnotationsUrl = FXMLResponse.document_element().child("url").text().get();
  return true;
}
