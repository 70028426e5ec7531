// The job that runs when LibreOffice has loaded a document ("OnLoad", Jobs.xcu): the
// registered drive add-in (Velmo.Drive.Office) hears of it as the document-open event of
// its host (Word DocumentOpen, Excel WorkbookOpen, PowerPoint PresentationOpen) and tells
// the user when a remote document opened read-only.
#pragma once

#include <com/sun/star/uno/XComponentContext.hpp>
#include <rtl/ustring.hxx>

namespace css = com::sun::star;

namespace velmo_lo {

css::uno::Reference<css::uno::XInterface> SAL_CALL
CreateDriveOpenJob(const css::uno::Reference<css::uno::XComponentContext>& Context);
::rtl::OUString SAL_CALL DriveOpenJobName();
css::uno::Sequence<::rtl::OUString> SAL_CALL DriveOpenJobServices();

}  // namespace velmo_lo
