// The error window's page shows the failure text exactly as written.
#include <gtest/gtest.h>

#include "app/error_page.hpp"

namespace tavrel::app {
namespace {

TEST(ErrorPage, IsTheBodyWithHeadingAndEscapedText) {
  EXPECT_EQ(error_page_html("bind <127.0.0.1:8100> & \"x\"\n  at run_server"),
            "<html><body style=\"font-family: system-ui; padding: 40px; background: #ECEEF2; "
            "color: #0055FF;\"><h1>Server Failed to Start</h1><pre style=\"background: #fff; "
            "padding: 20px; border: 1px solid #0055FF;\">bind &lt;127.0.0.1:8100&gt; &amp; "
            "\"x\"\n  at run_server</pre></body></html>");
}

TEST(ErrorPage, EscapesEveryMarkupCharacterAndKeepsTheRest) {
  EXPECT_EQ(escape_html("&&<<>>"), "&amp;&amp;&lt;&lt;&gt;&gt;");
  EXPECT_EQ(escape_html("&amp;"), "&amp;amp;");
  EXPECT_EQ(escape_html("</pre><script>x</script>"),
            "&lt;/pre&gt;&lt;script&gt;x&lt;/script&gt;");
  EXPECT_EQ(escape_html("Ünïcode 'quotes' \"kept\"\n"), "Ünïcode 'quotes' \"kept\"\n");
}

}  // namespace
}  // namespace tavrel::app
