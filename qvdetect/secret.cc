// Rows 49-118: secret and API-token formats. The literal parts are the issuers'
// published token prefixes, type codes, hosts and schemes.

#include <cstring>

#include "qvdetect/internal.h"

namespace qvdetect::internal {

namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kKey = "PRIVATE KEY";
constexpr std::string_view kDashes = "-----";

// Whether a key line opens at p with the given opener ("-----BEGIN " or
// "-----END "): upper-case words and spaces ending in "PRIVATE KEY", then five
// dashes. Sets the end of the line.
bool keyLineAt(std::string_view t, size_t p, std::string_view opener, size_t& end) {
  size_t q = p + opener.size();
  size_t r = q;
  while (r < t.size() && (isUpper(t[r]) || t[r] == ' ')) r++;
  // [A-Z ]* is greedy but must give back "PRIVATE KEY"; the run stops at the
  // dashes, so the label must end exactly there.
  if (r - q < kKey.size() || t.substr(r - kKey.size(), kKey.size()) != kKey) return false;
  if (t.substr(r, kDashes.size()) != kDashes) return false;
  end = r + kDashes.size();
  return true;
}

// The first key line with the opener at or after from.
bool nextKeyLine(std::string_view t, size_t from, std::string_view opener, size_t& at, size_t& end) {
  while (true) {
    size_t p = t.find(opener, from);
    if (p == std::string_view::npos) return false;
    if (keyLineAt(t, p, opener, end)) {
      at = p;
      return true;
    }
    from = p + 1;
  }
}

}  // namespace

// The key block row, with the leftmost-first result of
//   -----BEGIN [A-Z ]*PRIVATE KEY-----(?:(?s:.*?)-----END [A-Z ]*PRIVATE KEY-----)?
// but in linear time over all searches of one view: the first end line after a
// position is remembered, so text full of begin lines without an end is not
// read again for every one of them.
bool findKeyBlock(const ViewCtx& v, size_t pos, size_t& s, size_t& e, MatchState& st) {
  std::string_view t = v.text;
  size_t at, beginEnd;
  if (!nextKeyLine(t, pos, kBegin, at, beginEnd)) return false;
  // st: an end line was looked for from st.from and found at st.at..st.end, or
  // st.at == SIZE_MAX when there is none.
  if (!st.known || st.from > beginEnd || (st.at != SIZE_MAX && st.at < beginEnd)) {
    st.known = true;
    st.from = beginEnd;
    if (!nextKeyLine(t, beginEnd, kEnd, st.at, st.end)) st.at = SIZE_MAX;
  }
  s = at;
  e = st.at == SIZE_MAX ? beginEnd : st.end;
  return true;
}

constexpr const char* kDiscordExpr = "[MNO][0-9A-Za-z_-]{23}\\.[0-9A-Za-z_-]{6}\\.[0-9A-Za-z_-]{27}";

// The Discord bot token row: its first dot is 24 bytes into a match and is
// followed by six token bytes and a dot, so the expression is tried, anchored,
// only 24 bytes before each such dot, in place of over all the text.
bool findDiscord(const ViewCtx& v, size_t pos, size_t& s, size_t& e, MatchState&) {
  static const std::shared_ptr<RE2> re = mustCompile(kDiscordExpr);
  auto token = [](unsigned char c) { return isAlnum(c) || c == '_' || c == '-'; };
  std::string_view t = v.text, rest = t.substr(pos);
  for (size_t d = pos + 24; d + 7 < t.size();) {
    const void* q = std::memchr(t.data() + d, '.', t.size() - d);
    if (!q) return false;
    d = size_t(static_cast<const char*>(q) - t.data());
    if (d + 7 >= t.size()) return false;
    bool six = t[d + 7] == '.';
    for (size_t k = d + 1; k < d + 7 && six; k++) six = token(t[k]);
    re2::StringPiece m;
    if (six && re->Match(rest, d - 24 - pos, rest.size(), RE2::ANCHOR_START, &m, 1)) {
      s = pos + size_t(m.data() - rest.data());
      e = s + m.size();
      return true;
    }
    d++;
  }
  return false;
}

const char* kKeyBlockExpr =
    "-----BEGIN [A-Z ]*PRIVATE KEY-----(?:(?s:.*?)-----END [A-Z ]*PRIVATE KEY-----)?";

void secretDetectors(std::vector<Detector>& out) {
  auto row = [&](const char* name, const char* sev, std::string_view expr, const char* need,
                 Possible p = nullptr) {
    Detector d;
    d.pat = Pattern{name, name, "secret", sev, false};
    d.re = mustCompile(expr);
    d.need = need;
    d.possible = p;
    out.push_back(std::move(d));
  };
  row("AWS access key", "high", "AKIA[0-9A-Z]{16}", "akia");
  row("Private key block", "high", kKeyBlockExpr, "-----begin ",
      [](const Features& f) { return f.has("private key-----"); });
  out.back().find = findKeyBlock;
  row("Anthropic key", "high", "sk-ant-[A-Za-z0-9_\\-]{20,}", "sk-ant-");
  row("OpenAI key", "high", "sk-(?:proj-)?[A-Za-z0-9_\\-]{20,}", "sk-");
  row("GitHub token", "high", "gh[pousr]_[A-Za-z0-9]{20,}", nullptr, [](const Features& f) {
    return f.has("ghp_") || f.has("gho_") || f.has("ghu_") || f.has("ghs_") || f.has("ghr_");
  });
  row("GitHub fine-grained PAT", "high", "github_pat_[A-Za-z0-9_]{20,}", "github_pat_");
  row("GitLab token", "high", "glpat-[A-Za-z0-9_\\-]{20,}", "glpat-");
  row("Slack token", "high", "xox[baprs]-[A-Za-z0-9\\-]{10,}", "xox");
  row("Stripe key", "high", "[sr]k_(?:live|test)_[A-Za-z0-9]{20,}", nullptr,
      [](const Features& f) { return f.has("k_live_") || f.has("k_test_"); });
  row("SendGrid key", "high", "SG\\.[A-Za-z0-9_\\-]{16,}\\.[A-Za-z0-9_\\-]{16,}", "sg.");
  row("Twilio key", "high", "SK[0-9a-fA-F]{32}", "sk");
  row("npm token", "high", "npm_[A-Za-z0-9]{36}", "npm_");
  row("JWT", "medium", "eyJ[A-Za-z0-9_\\-]{10,}\\.[A-Za-z0-9_\\-]{10,}\\.[A-Za-z0-9_\\-]{10,}", "eyj");
  row("Bearer token", "medium", "(?i:bearer)\\s+[A-Za-z0-9._\\-]{20,}", "bearer");
  row("Google API key", "high", "AIza[A-Za-z0-9_\\-]{35}", "aiza");
  row("Slack webhook", "high", "https://hooks\\.slack\\.com/services/[A-Za-z0-9/_+\\-]{40,}",
      "hooks.slack.com/services/");
  row("Twilio account SID", "high", "AC[0-9a-fA-F]{32}", "ac");
  row("Mailgun key", "high", "key-[0-9a-f]{32}", "key-");
  row("Mailchimp key", "high", "[0-9a-f]{32}-us[0-9]{1,2}", "-us");
  out.back().lead = "-us";
  out.back().leadBack = 32;
  row("DigitalOcean token", "high", "dop_v1_[0-9a-f]{64}", "dop_v1_");
  row("Databricks token", "high", "dapi[0-9a-f]{32}", "dapi");
  row("Shopify token", "high", "shp(?:at|ca|pa|ss)_[0-9a-fA-F]{32}", "shp");
  row("Square token", "high", "sq0(?:atp|csp)-[A-Za-z0-9_\\-]{22,43}", "sq0");
  row("Telegram bot token", "high", "[0-9]{8,10}:AA[A-Za-z0-9_\\-]{33}", ":aa");
  out.back().lead = ":AA";
  out.back().leadBack = 10;
  row("Postman key", "high", "PMAK-[0-9a-f]{24}-[0-9a-f]{34}", "pmak-");
  row("Doppler token", "high", "dp\\.(?:ct|pt|st|sa|scim|audit)\\.[A-Za-z0-9]{40,}", "dp.");
  row("HashiCorp Vault token", "high", "hvs\\.[A-Za-z0-9_\\-]{24,}", "hvs.");
  row("New Relic key", "high", "NRAK-[A-Z0-9]{27}", "nrak-");
  row("Grafana token", "high", "glc_[A-Za-z0-9+/=_\\-]{32,}", "glc_");
  row("Razorpay key", "high", "rzp_(?:live|test)_[A-Za-z0-9]{14}", "rzp_");
  row("Linear key", "high", "lin_api_[A-Za-z0-9]{40,}", "lin_api_");
  row("Figma token", "high", "figd_[A-Za-z0-9_\\-]{40,}", "figd_");
  row("Atlassian token", "high", "ATATT3[A-Za-z0-9_=.\\-]{20,}", "atatt3");
  row("Google OAuth token", "medium", "ya29\\.[A-Za-z0-9_\\-]{50,}", "ya29.");
  row("Google OAuth refresh", "high", "1//0[A-Za-z0-9_\\-]{30,}", "1//0");
  row("Alibaba access key", "high", "LTAI[A-Za-z0-9]{20}", "ltai");
  row("Tencent secret id", "high", "AKID[A-Za-z0-9]{13,40}", "akid");
  row("Hugging Face token", "high", "hf_[A-Za-z0-9]{34,}", "hf_");
  row("Replicate token", "high", "r8_[A-Za-z0-9]{37,}", "r8_");
  row("Groq key", "high", "gsk_[A-Za-z0-9]{48,}", "gsk_");
  row("OpenRouter key", "high", "sk-or-v1-[0-9a-f]{64}", "sk-or-v1-");
  row("Perplexity key", "high", "pplx-[A-Za-z0-9]{40,}", "pplx-");
  row("xAI key", "high", "xai-[A-Za-z0-9]{40,}", "xai-");
  row("LangSmith key", "high", "lsv2_(?:pt|sk)_[0-9a-f]{32}_[0-9a-f]{10}", "lsv2_");
  row("Stripe webhook secret", "high", "whsec_[A-Za-z0-9]{32,}", "whsec_");
  row("Plaid token", "high", "access-(?:sandbox|development|production)-[0-9a-f\\-]{36}", "access-");
  row("Braintree token", "high", "access_token\\$production\\$[0-9a-z]{16}\\$[0-9a-f]{32}",
      "access_token$production$");
  row("Discord bot token", "medium", kDiscordExpr, nullptr, [](const Features& f) { return f.dotSixDot; });
  out.back().find = findDiscord;
  row("Discord webhook", "high",
      "https://(?:discord\\.com|discordapp\\.com)/api/webhooks/[0-9]{17,20}/[A-Za-z0-9_\\-]{60,}",
      "/api/webhooks/");
  row("Slack app token", "high", "xapp-[0-9]-[A-Za-z0-9]+-[0-9]+-[0-9a-f]+", "xapp-");
  row("Sentry DSN", "high", "https://[0-9a-f]{32}@(?:[a-z0-9.\\-]*\\.)?sentry\\.io/[0-9]+", "sentry.io/",
      [](const Features& f) { return f.at; });
  row("Supabase token", "high", "sbp_[0-9a-f]{40}", "sbp_");
  row("PlanetScale token", "high", "pscale_tkn_[A-Za-z0-9._\\-]{32,}", "pscale_tkn_");
  row("PlanetScale password", "high", "pscale_pw_[A-Za-z0-9._\\-]{32,}", "pscale_pw_");
  row("Airtable token", "high", "pat[A-Za-z0-9]{14}\\.[0-9a-f]{64}", "pat");
  row("Cloudinary URL", "high", "cloudinary://[0-9]{12,}:[A-Za-z0-9_\\-]{20,}@[a-z0-9\\-]+", "cloudinary://");
  row("MongoDB SRV URI", "medium", "mongodb\\+srv://[^\\s:@]+:[^\\s:@]+@[a-z0-9.\\-]+", "mongodb+srv://");
  row("Terraform Cloud token", "high", "[A-Za-z0-9]{14}\\.atlasv1\\.[A-Za-z0-9_\\-]{60,}", ".atlasv1.");
  out.back().lead = ".atlasv1.";
  out.back().leadBack = 14;
  row("PyPI token", "high", "pypi-AgEIcHlwaQ[A-Za-z0-9_\\-]{50,}", "pypi-ageichlwaq");
  row("RubyGems key", "high", "rubygems_[0-9a-f]{48}", "rubygems_");
  row("NuGet key", "high", "oy2[a-z0-9]{43}", "oy2");
  row("Docker Hub token", "high", "dckr_pat_[A-Za-z0-9_\\-]{27,}", "dckr_pat_");
  row("Notion token", "high", "ntn_[A-Za-z0-9]{40,}", "ntn_");
  row("Dropbox token", "high", "sl\\.[A-Za-z0-9_\\-]{130,}", "sl.");
  row("Sentry auth token", "high", "sntrys_[A-Za-z0-9_=+/\\-]{40,}", "sntrys_");
  row("Contentful token", "high", "CFPAT-[A-Za-z0-9_\\-]{40,}", "cfpat-");
  row("Typeform token", "high", "tfp_[A-Za-z0-9_\\-]{40,}", "tfp_");
  row("Pinecone key", "high", "pcsk_[A-Za-z0-9_\\-]{40,}", "pcsk_");
  row("WooCommerce key", "high", "c[ks]_[0-9a-f]{40}", nullptr,
      [](const Features& f) { return f.has("ck_") || f.has("cs_"); });
  row("PostHog key", "high", "ph[cx]_[A-Za-z0-9]{40,}", nullptr,
      [](const Features& f) { return f.has("phc_") || f.has("phx_"); });
}

}  // namespace qvdetect::internal
