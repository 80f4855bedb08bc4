// The built-in rows: each validator on public example values and near misses,
// and how rows share a start.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "qvdetect/detect.h"

namespace qvdetect {
namespace {

int countOf(const std::string& row, std::string_view text) {
  Config cfg;
  cfg.Enabled = {row};
  for (const auto& h : Scan(text, cfg))
    if (h.Name == row) return h.Count;
  return 0;
}

struct Case {
  std::string row;
  std::string text;
  int count;
};

void runCases(const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(countOf(c.row, c.text), c.count) << c.row << ": " << c.text;
}

TEST(Rows, TurkishIdentifiers) {
  runCases({
      {"tckn", "TC: 10000000146.", 1},
      {"tckn", "12345678950 23456789138 12345678950", 2},
      {"tckn", "100000001460", 0},  // a twelfth digit
      {"tckn", "10000000147", 0},   // last check digit
      {"tckn", "10000000156", 0},   // tenth digit
      {"tckn", "01234567890", 0},   // leading zero
      {"tckn", "11111111110", 0},   // both check digits fit, but ten equal digits
      {"tckn", "x10000000146x", 1},

      {"vkn", "VKN 1234567890", 1},
      {"vkn", "9876543217 and 0000000019", 2},
      {"vkn", "1234567891", 0},
      {"vkn", "0000000000", 0},
      {"vkn", "12345678901", 0},          // eleven digits: the run is matched whole
      {"vkn", "1234567890123456", 0},     // inside a 16-digit run
      {"vkn", "12345678900", 0},

      {"mersis", "0123456789000001", 1},  // first ten digits are a valid tax number
      {"mersis", "0123456788000001", 0},
      {"mersis", "01234567890000012", 0},

      {"tr_passport", "pasaport U12345678.", 1},
      {"tr_passport", "U123456789", 0},
      {"tr_passport", "AU12345678", 0},
      {"tr_passport", "U12345678a", 0},
      {"tr_passport", "u12345678", 0},

      {"kep", "yazisma@firma.hs01.kep.tr", 1},
      {"kep", "A@X.KEP.TR and a@x.kep.tr", 1},  // lower-cased value
      {"kep", "a@x.kep.trx", 0},
      {"kep", "a@x.kep.com", 0},

      {"tr_phone", "+90 532 123 45 67 and 0532 123 45 67 and 05321234567", 1},
      {"tr_phone", "(0532) 123-45-67", 1},
      {"tr_phone", "0090 (532) 123.45.67", 1},
      {"tr_phone", "+90 5321234567", 1},
      {"tr_phone", "+90 212 123 45 67", 0},  // not a mobile number
      {"tr_phone", "105321234567", 0},       // glued to a digit
      {"tr_phone", "05321234567 8", 1},
      {"tr_phone", "053212345678", 0},

      {"tr_plate", "Araç plakası: 34 ABC 123", 1},
      {"tr_plate", "plaka 34 ABC 123, plaka 34-abc-123 ve plaka 34 abc 123", 1},
      {"tr_plate", "plaka 34 ABC 123, plaka 34ABC123", 2},  // separators are part of the value
      {"tr_plate", "34 ABC 123", 0},                 // no word about a vehicle
      {"tr_plate", "plaka 82 ABC 123", 0},           // no province above 81
      {"tr_plate", "plaka 00 ABC 123", 0},
      {"tr_plate", "plaka 34 A 123", 0},             // one letter needs four or five digits
      {"tr_plate", "plaka 34 A 1234", 1},
      {"tr_plate", "plaka 06 AB 000", 0},            // only zeros
      {"tr_plate", "vehicle 06 AB 1000", 1},
      {"tr_plate", "PLAKA 06 AB 100", 1},
      {"tr_plate", "ARAÇ 06 AB 100", 1},             // the context word is lower-cased with Unicode rules
      {"tr_plate", std::string("plaka") + std::string(40, ' ') + "34 ABC 123", 0},
      {"tr_plate", std::string("plaka") + std::string(34, ' ') + "34 ABC 123", 1},
      {"tr_plate", "plaka 34 QAB 123", 0},           // Q is not a plate letter
  });
}

TEST(Rows, BankAndCard) {
  runCases({
      {"iban", "IBAN: TR33 0006 1005 1978 6457 8413 26", 1},
      {"iban", "TR330006100519786457841326 and tr33 0006 1005 1978 6457 8413 26", 1},
      {"iban", "GB29 NWBK 6016 1331 9268 19, DE89 3704 0044 0532 0130 00, NO9386011117947", 3},
      {"iban", "TR33 0006 1005 1978 6457 8413 26 ABCD", 1},  // a following group
      {"iban", "TR33 0006 1005 1978 6457 8413 26 EUR", 1},
      {"iban", "TR33 0006 1005 1978 6457 8413 27", 0},       // check digits
      {"iban", "XTR330006100519786457841326", 0},            // glued to a letter
      {"iban", "TR3300061005197864578413261", 0},            // too long for Turkey
      {"iban", "TR330006100519786457841326X", 0},
      {"iban", "ZZ18000000000000000", 0},                    // outside the table: no length rule, checksum wrong

      {"card", "4111 1111 1111 1111", 1},
      {"card", "5555555555554444, 2223003122003222, 378282246310005, 3782 822463 10005", 3},
      {"card", "6011111111111117 3530111333300000 30569309025904 6200000000000005", 4},
      {"card", "9792030000000000 5018000000000009 4111111111111111128", 3},
      {"card", "1111111111111117", 0},   // passes Luhn, no brand
      {"card", "4111111111111112", 0},   // fails Luhn
      {"card", "94111111111111111", 0},  // glued to a digit
      {"card", "41111111111111119", 0},
      {"card", "4111-1111-1111-1111x", 1},
      // A short group after the number (a security code) or a digit-led word.
      {"card", "card 4111 1111 1111 1111 123 exp 12/30", 1},
      {"card", "4111 1111 1111 1111 1234", 1},
      {"card", "4111-1111-1111-1111-2024", 1},
      {"card", "4111 1111 1111 1111 123rd", 1},
      {"card", "4111 1111 1111 1111 1st", 1},
      {"card", "4111111111111111 123", 1},
      {"card", "4111 1111 1111 1112 123", 0},

      {"bic", "SWIFT: DEUTDEFF", 1},
      {"bic", "bic code DEUTDEFF500 and iban", 1},
      {"bic", "DEUTDEFF", 0},                // nothing says it is a bank code
      {"bic", "SWIFT: DEUTDEFF5", 0},        // nine characters
      {"bic", "SWIFT: deutdeff", 0},
  });
}

TEST(Rows, ContactData) {
  runCases({
      {"email", "Write to Bob.Smith@Example.COM. Or bob.smith@example.com", 1},
      {"email", "a@b.co x+y@sub.example.org", 2},
      {"email", "bob@example.com_", 0},
      {"email", "bob@example.com-", 0},
      {"email", "bob@example.com.au", 1},
      {"email", "bob@-example.com", 0},
      {"email", "bob@example..com", 0},
      {"email", "bob.@example.com", 0},
      {"email", ".bob@example.com", 0},  // the match takes the dot, and a local part cannot start with one
      {"email", "bob@example.c", 0},

      {"ip_address", "server 8.8.8.8.", 1},
      {"ip_address", "10.1.2.3 192.168.1.1 127.0.0.1 172.16.5.4 100.64.0.1 169.254.1.1 224.0.0.1", 0},
      {"ip_address", "192.0.2.1 198.51.100.7 203.0.113.9 198.18.0.1 192.88.99.1 192.0.0.5 0.1.2.3", 0},
      {"ip_address", "8.8.8.08", 0},
      {"ip_address", "1.2.3.4.5", 0},
      {"ip_address", "256.1.1.1", 0},
      {"ip_address", "1.1.1.1 and 1.1.1.1", 1},
      {"ip_address", "172.32.0.1 100.128.0.1", 2},
      {"ip_address", "v1.2.3.4", 1},

      {"classification", "Bu belge HİZMETE ÖZEL olarak sınıflandırıldı", 1},
      {"classification", "STRICTLY CONFIDENTIAL - internal use only", 2},
      {"classification", "İfşa edilemez; ifşa edilemez", 1},
      {"classification", "ÇOK GİZLİ, çok gizli", 1},
      {"classification", "not for distributions", 0},
  });
}

TEST(Rows, GovernmentIdentifiers) {
  runCases({
      {"us_ssn", "SSN 123-45-6789 ok", 1},
      {"us_ssn", "000-12-3456 666-12-3456 900-12-3456 123-00-4567 123-45-0000", 0},
      {"us_ssn", "123-45-6789a", 0},
      {"us_ssn", "a123-45-6789", 0},
      {"us_ssn", "1123-45-6789", 0},

      {"uk_nino", "NI AB123456C.", 1},
      {"uk_nino", "QQ123456C", 0},
      {"uk_nino", "AO123456C", 0},
      {"uk_nino", "AB123456E", 0},
      {"uk_nino", "XAB123456C", 0},

      {"it_codice_fiscale", "CF: RSSMRA85T10A562S", 1},
      {"it_codice_fiscale", "RSSMRA85T10A562SX", 0},

      {"es_dni_nie", "DNI 12345678Z", 1},
      {"es_dni_nie", "12345678A", 0},
      {"es_dni_nie", "X1234567L", 1},  // checked as 01234567: remainder 19, letter L
      {"es_dni_nie", "Y1234567L", 0},

      {"ca_sin", "SIN 046-454-286", 1},
      {"ca_sin", "046-454-287", 0},

      {"br_cpf", "CPF 111.444.777-35", 1},
      {"br_cpf", "111.444.777-36", 0},
      {"br_cpf", "111.111.111-11", 0},  // equal digits, although the check digits fit

      {"br_cnpj", "CNPJ 11.222.333/0001-81", 1},
      {"br_cnpj", "11.222.333/0001-82", 0},
  });
}

TEST(Rows, VATNumbers) {
  runCases({
      {"vat_de", "USt-IdNr. DE123456789", 1},
      {"vat_de", "1DE123456789", 1},  // a digit before is allowed
      {"vat_de", "XDE123456789", 0},
      {"vat_de", "DE1234567890", 0},
      {"vat_de", "de123456789", 0},
      {"vat_at", "ATU12345678", 1},
      {"vat_lt", "LT123456789012", 1},
      {"vat_lt", "LT123456789 next", 1},
      {"vat_lt", "LT1234567890", 0},
      {"vat_gb", "GB123456789012 GB123456789 GBGD123 GBHA123", 4},
      {"vat_gb", "GB12345678901", 0},
      {"vat_nl", "NL123456789B01", 1},
      {"vat_ie", "IE1234567T IE1234567TW IE1+34567T", 3},
      {"vat_es", "ESX1234567X", 1},
      {"vat_fr", "FRXX123456789", 1},
      {"vat_ro", "RO12 RO1234567890", 2},
  });
}

std::string rep(char c, int n) { return std::string(n, c); }

TEST(Rows, SecretTokens) {
  const std::string h32 = "0123456789abcdef0123456789abcdef";
  const std::string a40 = "abcdefghijABCDEFGHIJ0123456789abcdefghij";
  runCases({
      {"AWS access key", "AKIAIOSFODNN7EXAMPLE", 1},
      {"AWS access key", "AKIAIOSFODNN7EXAMPL", 0},
      {"AWS access key", "akiaIOSFODNN7EXAMPLE", 0},
      {"Anthropic key", "sk-ant-api03-" + rep('a', 20), 1},
      {"Anthropic key", "sk-ant-" + rep('a', 19), 0},
      {"OpenAI key", "sk-proj-" + rep('A', 20) + " sk-" + rep('b', 20), 2},
      {"OpenAI key", "sk-" + rep('b', 19), 0},
      {"GitHub token", "ghp_" + rep('a', 36) + " ghs_" + rep('b', 20), 2},
      {"GitHub token", "ghx_" + rep('a', 36), 0},
      {"GitHub fine-grained PAT", "github_pat_11ABC_" + rep('x', 20), 1},
      {"GitHub fine-grained PAT", "github_pat_" + rep('x', 19), 0},
      {"GitLab token", "glpat-" + rep('x', 20), 1},
      {"GitLab token", "glpat_" + rep('x', 20), 0},
      {"Slack token", "xoxb-1234567890-abc", 1},
      {"Slack token", "xoxz-1234567890-abc", 0},
      {"Stripe key", "sk_live_" + rep('a', 24) + " rk_test_" + rep('b', 20), 2},
      {"Stripe key", "pk_live_" + rep('a', 24), 0},
      {"SendGrid key", "SG." + rep('a', 22) + "." + rep('b', 43), 1},
      {"SendGrid key", "SG." + rep('a', 15) + "." + rep('b', 43), 0},
      {"Twilio key", "SK" + h32, 1},
      {"Twilio key", "SK" + h32.substr(1), 0},
      {"npm token", "npm_" + rep('a', 36), 1},
      {"npm token", "npm_" + rep('a', 35), 0},
      {"JWT", "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0In0.abcdefghijk", 1},
      {"JWT", "eyJhbGciOiJ.short.abcdefghijk", 0},
      {"Bearer token", "Authorization: Bearer " + rep('t', 20) + "\nauthorization: bearer " + rep('t', 20), 2},
      {"Bearer token", "Bearer " + rep('t', 19), 0},
      {"Google API key", "AIza" + rep('S', 35), 1},
      {"Google API key", "AIza" + rep('S', 34), 0},
      {"Slack webhook", "https://hooks.slack.com/services/T000/B000/" + rep('X', 40), 1},
      {"Slack webhook", "http://hooks.slack.com/services/" + rep('X', 50), 0},
      {"Twilio account SID", "AC" + h32, 1},
      {"Twilio account SID", "AC" + rep('g', 32), 0},
      {"Mailgun key", "key-" + h32, 1},
      {"Mailgun key", "key-" + rep('G', 32), 0},
      {"Mailchimp key", h32 + "-us12", 1},
      {"Mailchimp key", h32 + "-eu12", 0},
      {"DigitalOcean token", "dop_v1_" + h32 + h32, 1},
      {"DigitalOcean token", "dop_v1_" + h32, 0},
      {"Databricks token", "dapi" + h32, 1},
      {"Databricks token", "dapi" + rep('z', 32), 0},
      {"Shopify token", "shpat_" + h32 + " shpss_" + rep('A', 32), 2},
      {"Shopify token", "shpxx_" + h32, 0},
      {"Square token", "sq0atp-" + rep('a', 22) + " sq0csp-" + rep('b', 43), 2},
      {"Square token", "sq0atp-" + rep('a', 21), 0},
      {"Telegram bot token", "123456789:AA" + rep('h', 33), 1},
      {"Telegram bot token", "1234567:AA" + rep('h', 33), 0},
      {"Postman key", "PMAK-" + h32.substr(0, 24) + "-" + h32 + "ab", 1},
      {"Postman key", "PMAK-" + h32.substr(0, 23) + "-" + h32 + "ab", 0},
      {"Doppler token", "dp.pt." + a40 + " dp.scim." + a40 + " dp.audit." + a40, 3},
      {"Doppler token", "dp.xx." + a40, 0},
      {"HashiCorp Vault token", "hvs." + rep('a', 24), 1},
      {"HashiCorp Vault token", "hvs." + rep('a', 23), 0},
      {"New Relic key", "NRAK-" + rep('A', 27), 1},
      {"New Relic key", "NRAK-" + rep('a', 27), 0},
      {"Grafana token", "glc_" + rep('a', 30) + "+/", 1},
      {"Grafana token", "glc_" + rep('a', 31), 0},
      {"Razorpay key", "rzp_live_" + rep('a', 14) + " rzp_test_" + rep('b', 14), 2},
      {"Razorpay key", "rzp_prod_" + rep('a', 14), 0},
      {"Linear key", "lin_api_" + a40, 1},
      {"Linear key", "lin_api_" + a40.substr(1), 0},
      {"Figma token", "figd_" + a40, 1},
      {"Figma token", "figd_" + a40.substr(1), 0},
      {"Atlassian token", "ATATT3xFfGF0" + rep('a', 20), 1},
      {"Atlassian token", "ATATT3" + rep('a', 19), 0},
      {"Google OAuth token", "ya29." + rep('a', 50), 1},
      {"Google OAuth token", "ya29." + rep('a', 49), 0},
      {"Google OAuth refresh", "1//0" + rep('g', 30), 1},
      {"Google OAuth refresh", "1//1" + rep('g', 30), 0},
      {"Alibaba access key", "LTAI" + rep('a', 20), 1},
      {"Alibaba access key", "LTAI" + rep('a', 19), 0},
      {"Tencent secret id", "AKID" + rep('a', 13), 1},
      {"Tencent secret id", "AKID" + rep('a', 12), 0},
      {"Hugging Face token", "hf_" + rep('a', 34), 1},
      {"Hugging Face token", "hf_" + rep('a', 33), 0},
      {"Replicate token", "r8_" + rep('a', 37), 1},
      {"Replicate token", "r8_" + rep('a', 36), 0},
      {"Groq key", "gsk_" + rep('a', 48), 1},
      {"Groq key", "gsk_" + rep('a', 47), 0},
      {"OpenRouter key", "sk-or-v1-" + h32 + h32, 1},
      {"OpenRouter key", "sk-or-v1-" + h32, 0},
      {"Perplexity key", "pplx-" + a40, 1},
      {"Perplexity key", "pplx-" + a40.substr(1), 0},
      {"xAI key", "xai-" + a40, 1},
      {"xAI key", "xai_" + a40, 0},
      {"LangSmith key", "lsv2_pt_" + h32 + "_0123456789", 1},
      {"LangSmith key", "lsv2_xx_" + h32 + "_0123456789", 0},
      {"Stripe webhook secret", "whsec_" + rep('a', 32), 1},
      {"Stripe webhook secret", "whsec_" + rep('a', 31), 0},
      {"Plaid token", "access-sandbox-" + h32 + "abcd", 1},
      {"Plaid token", "access-staging-" + h32 + "abcd", 0},
      {"Braintree token", "access_token$production$" + rep('a', 16) + "$" + h32, 1},
      {"Braintree token", "access_token$sandbox$" + rep('a', 16) + "$" + h32, 0},
      {"Discord bot token", "MTIz" + rep('a', 20) + ".Gabcde." + rep('b', 27), 1},
      {"Discord bot token", "ATIz" + rep('a', 20) + ".Gabcde." + rep('b', 27), 0},
      {"Discord webhook", "https://discord.com/api/webhooks/12345678901234567/" + rep('a', 60), 1},
      {"Discord webhook", "https://discordapp.com/api/webhooks/1234567890123456/" + rep('a', 60), 0},
      {"Slack app token", "xapp-1-A0123ABC-1234567890-abcdef0123", 1},
      {"Slack app token", "xapp-a-A0123ABC-1234567890-abcdef0123", 0},
      {"Sentry DSN", "https://" + h32 + "@o123.ingest.sentry.io/456", 1},
      {"Sentry DSN", "https://" + h32 + "@sentry.io/456", 1},
      {"Sentry DSN", "https://" + h32 + "@example.com/456", 0},
      {"Supabase token", "sbp_" + h32 + "01234567", 1},
      {"Supabase token", "sbp_" + h32, 0},
      {"PlanetScale token", "pscale_tkn_" + rep('a', 32), 1},
      {"PlanetScale token", "pscale_tkn_" + rep('a', 31), 0},
      {"PlanetScale password", "pscale_pw_" + rep('a', 32), 1},
      {"PlanetScale password", "pscale_pw_" + rep('a', 31), 0},
      {"Airtable token", "patABCDEFGHIJ1234." + h32 + h32, 1},
      {"Airtable token", "patABCDEFGHIJ123." + h32 + h32, 0},
      {"Cloudinary URL", "cloudinary://123456789012:" + rep('a', 20) + "@my-cloud", 1},
      {"Cloudinary URL", "cloudinary://12345678901:" + rep('a', 20) + "@my-cloud", 0},
      {"MongoDB SRV URI", "mongodb+srv://user:p%40ss@cluster0.abc.mongodb.net/db", 1},
      {"MongoDB SRV URI", "mongodb+srv://cluster0.abc.mongodb.net/db", 0},
      {"Terraform Cloud token", "abcdefghij1234.atlasv1." + rep('a', 60), 1},
      {"Terraform Cloud token", "abcdefghij1234.atlasv2." + rep('a', 60), 0},
      {"PyPI token", "pypi-AgEIcHlwaQ" + rep('a', 50), 1},
      {"PyPI token", "pypi-AgEIcHlwaQ" + rep('a', 49), 0},
      {"RubyGems key", "rubygems_" + h32 + h32.substr(0, 16), 1},
      {"RubyGems key", "rubygems_" + h32, 0},
      {"NuGet key", "oy2" + rep('a', 43), 1},
      {"NuGet key", "oy2" + rep('A', 43), 0},
      {"Docker Hub token", "dckr_pat_" + rep('a', 27), 1},
      {"Docker Hub token", "dckr_pat_" + rep('a', 26), 0},
      {"Notion token", "ntn_" + a40, 1},
      {"Notion token", "ntn_" + a40.substr(1), 0},
      {"Dropbox token", "sl." + rep('a', 130), 1},
      {"Dropbox token", "sl." + rep('a', 129), 0},
      {"Sentry auth token", "sntrys_" + rep('a', 38) + "==", 1},
      {"Sentry auth token", "sntrys_" + rep('a', 39), 0},
      {"Contentful token", "CFPAT-" + a40, 1},
      {"Contentful token", "CFPAT_" + a40, 0},
      {"Typeform token", "tfp_" + a40, 1},
      {"Typeform token", "tfp_" + a40.substr(1), 0},
      {"Pinecone key", "pcsk_" + a40, 1},
      {"Pinecone key", "pcsk_" + a40.substr(1), 0},
      {"WooCommerce key", "ck_" + h32 + "01234567 cs_" + h32 + "89abcdef", 2},
      {"WooCommerce key", "cx_" + h32 + "01234567", 0},
      {"PostHog key", "phc_" + a40 + " phx_" + a40, 2},
      {"PostHog key", "phq_" + a40, 0},
  });
}

TEST(Rows, KeyBlocks) {
  std::string block1 = "-----BEGIN RSA PRIVATE KEY-----\nMIIEow\n-----END RSA PRIVATE KEY-----";
  std::string block2 = "-----BEGIN PRIVATE KEY-----\nMIIEvQ\n-----END PRIVATE KEY-----";
  runCases({
      {"Private key block", block1, 1},
      {"Private key block", block1 + "\n" + block1 + "\n" + block2, 2},
      {"Private key block", "-----BEGIN OPENSSH PRIVATE KEY-----\nb3Blbn", 1},
      {"Private key block", "-----BEGIN PUBLIC KEY-----\nMIIB\n-----END PUBLIC KEY-----", 0},
      {"Private key block", "-----BEGIN rsa PRIVATE KEY-----", 0},
  });
  // The value is the whole block: the same begin line with different bodies counts twice.
  std::string other = "-----BEGIN RSA PRIVATE KEY-----\nMIIEpA\n-----END RSA PRIVATE KEY-----";
  EXPECT_EQ(countOf("Private key block", block1 + "\n" + other), 2);
  // Begin lines without an end: each is found alone, and quickly.
  std::string many;
  while (many.size() < 65536) many += "-----BEGIN RSA PRIVATE KEY-----\n";
  EXPECT_EQ(countOf("Private key block", many), 1);
}

TEST(Rows, SharedStarts) {
  auto scan = [](std::string_view text, std::vector<std::string> enabled = {}) {
    Config cfg;
    cfg.Enabled = std::move(enabled);
    std::map<std::string, int> m;
    for (const auto& h : Scan(text, cfg)) m[h.Name] = h.Count;
    return m;
  };
  // A number that is both a card and a registry number is reported as the card.
  EXPECT_EQ(scan("4123456782000002"), (std::map<std::string, int>{{"card", 1}}));
  EXPECT_EQ(scan("4123456782000002", {"mersis"}), (std::map<std::string, int>{{"mersis", 1}}));
  // An Anthropic key is reported only as that, an OpenRouter key as an OpenAI key.
  EXPECT_EQ(scan("sk-ant-api03-" + rep('a', 30)), (std::map<std::string, int>{{"Anthropic key", 1}}));
  std::string router = "sk-or-v1-" + std::string(64, 'a');
  EXPECT_EQ(scan(router), (std::map<std::string, int>{{"OpenAI key", 1}}));
  EXPECT_EQ(scan(router, {"OpenRouter key"}), (std::map<std::string, int>{{"OpenRouter key", 1}}));
}

}  // namespace
}  // namespace qvdetect
