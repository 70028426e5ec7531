// The HTML that the comment editor hands back: the inner HTML of a body, made by our own
// small writer from the editor's document rather than Qt's whole-document export, so it
// holds only paragraphs, lists, line breaks, links and the editor's own formatting.
//
//   paragraphs   <p>...</p>, <p style="text-align:center;margin-left:40px">, <p><br></p> when empty
//   lists        <ul><li>...</li></ul>, <ol><li>...</li></ol>
//   text         <a href="..."> around links, then <span style="color:#rrggbb;background-color:#rrggbb">,
//                <b>, <i>, <u>, <s>, <sub>/<sup>, innermost the text with & < > " escaped,
//                a line break inside a paragraph as <br>, a no-break space as &nbsp;
//
// Pictures and other embedded objects are left out; an empty document gives "".
#pragma once

#include <string>

class QTextDocument;

std::string InnerBodyHtml(const QTextDocument& Document);
