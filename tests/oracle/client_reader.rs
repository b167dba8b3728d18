// Reads RustDesk settings files as the RustDesk 1.4.6 client does, for the
// tests to judge other readers by: the same records (their fields, types and
// order), the same lenient field readers, the same TOML reader (toml 0.5,
// which the client reaches through confy) and the same fallback: a file that
// cannot be read, is not UTF-8 or does not load as a whole gives the record's
// defaults.
//
//   client-reader settings [--form] FILE...   RustDesk2.toml
//   client-reader identity [--form] FILE...   RustDesk.toml
//
// One JSON object a line on standard output for each FILE, in order: `loads`
// (the record loaded from the file; false: the defaults), `error` (why not),
// and the record's values as loaded. With --form, `form` is the text the
// client would write back from them (toml 0.5's to_string_pretty). The exit
// status is 0 once every file has been judged, 2 on a wrong command line.
//
// The client keeps its maps in hash maps, whose order differs from one start
// to the next; here they are ordered maps, which read a file the same way
// (the last of a key given twice wins, one bad value fails the map).

use std::collections::BTreeMap;
use std::fmt::Write as _;
use std::io::Write as _;

use serde::de;
use serde_derive::{Deserialize, Serialize};

// A field's reader that takes a value of the wrong type, or of the right type
// but out of range, as the field's default: the client's for every field of
// both records but `socks`.
macro_rules! lenient {
    ($name:ident, $ty:ty) => {
        fn $name<'de, D>(deserializer: D) -> Result<$ty, D::Error>
        where
            D: de::Deserializer<'de>,
        {
            Ok(de::Deserialize::deserialize(deserializer).unwrap_or_default())
        }
    };
}

lenient!(lenient_string, String);
lenient!(lenient_bool, bool);
lenient!(lenient_i32, i32);
lenient!(lenient_key_pair, (Vec<u8>, Vec<u8>));
lenient!(lenient_strings, BTreeMap<String, String>);
lenient!(lenient_bools, BTreeMap<String, bool>);

// RustDesk.toml: the identity.
#[derive(Debug, Default, Serialize, Deserialize)]
struct Identity {
    #[serde(
        default,
        skip_serializing_if = "String::is_empty",
        deserialize_with = "lenient_string"
    )]
    id: String,
    #[serde(default, deserialize_with = "lenient_string")]
    enc_id: String,
    #[serde(default, deserialize_with = "lenient_string")]
    password: String,
    #[serde(default, deserialize_with = "lenient_string")]
    salt: String,
    #[serde(default, deserialize_with = "lenient_key_pair")]
    key_pair: (Vec<u8>, Vec<u8>),
    #[serde(default, deserialize_with = "lenient_bool")]
    key_confirmed: bool,
    #[serde(default, deserialize_with = "lenient_bools")]
    keys_confirmed: BTreeMap<String, bool>,
}

// The proxy of RustDesk2.toml.
#[derive(Debug, Default, Serialize, Deserialize)]
struct Proxy {
    #[serde(default, deserialize_with = "lenient_string")]
    proxy: String,
    #[serde(default, deserialize_with = "lenient_string")]
    username: String,
    #[serde(default, deserialize_with = "lenient_string")]
    password: String,
}

// RustDesk2.toml: the server settings and the options.
#[derive(Debug, Default, Serialize, Deserialize)]
struct Settings {
    #[serde(default, deserialize_with = "lenient_string")]
    rendezvous_server: String,
    #[serde(default, deserialize_with = "lenient_i32")]
    nat_type: i32,
    #[serde(default, deserialize_with = "lenient_i32")]
    serial: i32,
    #[serde(default, deserialize_with = "lenient_string")]
    unlock_pin: String,
    #[serde(default, deserialize_with = "lenient_string")]
    trusted_devices: String,
    // No lenient reader: a value that is no proxy fails the whole file.
    #[serde(default)]
    socks: Option<Proxy>,
    // Last, as a table must follow the plain values when written.
    #[serde(default, deserialize_with = "lenient_strings")]
    options: BTreeMap<String, String>,
}

fn json_string(out: &mut String, text: &str) {
    out.push('"');
    for ch in text.chars() {
        match ch {
            '"' => out.push_str("\\\""),
            '\\' => out.push_str("\\\\"),
            '\n' => out.push_str("\\n"),
            '\r' => out.push_str("\\r"),
            '\t' => out.push_str("\\t"),
            c if (c as u32) < 0x20 || c == '\u{7f}' => {
                let _ = write!(out, "\\u{:04x}", c as u32);
            }
            c => out.push(c),
        }
    }
    out.push('"');
}

fn json_bytes(out: &mut String, bytes: &[u8]) {
    out.push('[');
    for (i, b) in bytes.iter().enumerate() {
        if i > 0 {
            out.push(',');
        }
        let _ = write!(out, "{}", b);
    }
    out.push(']');
}

fn json_map<V>(out: &mut String, map: &BTreeMap<String, V>, value: fn(&mut String, &V)) {
    out.push('{');
    for (i, (k, v)) in map.iter().enumerate() {
        if i > 0 {
            out.push(',');
        }
        json_string(out, k);
        out.push(':');
        value(out, v);
    }
    out.push('}');
}

fn json_field(out: &mut String, name: &str) {
    out.push(',');
    json_string(out, name);
    out.push(':');
}

trait Record: Default + serde::Serialize + serde::de::DeserializeOwned {
    fn json(&self, out: &mut String);
}

impl Record for Identity {
    fn json(&self, out: &mut String) {
        json_field(out, "id");
        json_string(out, &self.id);
        json_field(out, "enc_id");
        json_string(out, &self.enc_id);
        json_field(out, "password");
        json_string(out, &self.password);
        json_field(out, "salt");
        json_string(out, &self.salt);
        json_field(out, "key_pair");
        out.push('[');
        json_bytes(out, &self.key_pair.0);
        out.push(',');
        json_bytes(out, &self.key_pair.1);
        out.push(']');
        json_field(out, "key_confirmed");
        out.push_str(if self.key_confirmed { "true" } else { "false" });
        json_field(out, "keys_confirmed");
        json_map(out, &self.keys_confirmed, |o, v| {
            o.push_str(if *v { "true" } else { "false" })
        });
    }
}

impl Record for Settings {
    fn json(&self, out: &mut String) {
        json_field(out, "rendezvous_server");
        json_string(out, &self.rendezvous_server);
        let _ = write!(out, ",\"nat_type\":{},\"serial\":{}", self.nat_type, self.serial);
        json_field(out, "unlock_pin");
        json_string(out, &self.unlock_pin);
        json_field(out, "trusted_devices");
        json_string(out, &self.trusted_devices);
        json_field(out, "socks");
        match &self.socks {
            None => out.push_str("null"),
            Some(p) => {
                out.push_str("{\"proxy\":");
                json_string(out, &p.proxy);
                out.push_str(",\"username\":");
                json_string(out, &p.username);
                out.push_str(",\"password\":");
                json_string(out, &p.password);
                out.push('}');
            }
        }
        json_field(out, "options");
        json_map(out, &self.options, |o, v| json_string(o, v));
    }
}

// The record as the client loads it from `path`, and why it fell back to the
// defaults (None: it did not).
fn load<T: Record>(path: &str) -> (T, Option<String>) {
    let text = match std::fs::read_to_string(path) {
        Ok(text) => text,
        Err(err) => return (T::default(), Some(format!("read_to_string: {}", err))),
    };
    match toml::from_str::<T>(&text) {
        Ok(record) => (record, None),
        Err(err) => (T::default(), Some(format!("toml::from_str: {}", err))),
    }
}

fn judge<T: Record>(path: &str, form: bool) -> String {
    let (record, error) = load::<T>(path);
    let mut out = String::from("{\"file\":");
    json_string(&mut out, path);
    let _ = write!(out, ",\"loads\":{}", error.is_none());
    json_field(&mut out, "error");
    match &error {
        None => out.push_str("null"),
        Some(e) => json_string(&mut out, e),
    }
    record.json(&mut out);
    if form {
        json_field(&mut out, "form");
        match toml::to_string_pretty(&record) {
            Ok(text) => json_string(&mut out, &text),
            Err(err) => json_string(&mut out, &format!("toml::to_string_pretty: {}", err)),
        }
    }
    out.push('}');
    out
}

fn run(args: Vec<String>) -> i32 {
    let usage = "usage: client-reader settings|identity [--form] FILE...";
    let mut rest = args.iter().skip(1);
    let kind = match rest.next() {
        Some(k) if k == "settings" || k == "identity" => k.clone(),
        _ => {
            eprintln!("{}", usage);
            return 2;
        }
    };
    let mut files: Vec<&String> = rest.collect();
    let form = files.first().map_or(false, |f| *f == "--form");
    if form {
        files.remove(0);
    }
    let stdout = std::io::stdout();
    let mut out = std::io::BufWriter::new(stdout.lock());
    for file in files {
        let line = if kind == "settings" {
            judge::<Settings>(file, form)
        } else {
            judge::<Identity>(file, form)
        };
        if let Err(err) = writeln!(out, "{}", line) {
            eprintln!("client-reader: write: {}", err);
            return 1;
        }
    }
    if let Err(err) = out.flush() {
        eprintln!("client-reader: write: {}", err);
        return 1;
    }
    0
}

fn main() {
    let args: Vec<String> = std::env::args().collect();
    // toml 0.5 reads nested arrays by recursion, without a bound: a large
    // stack lets a deeply nested file be judged rather than end the program.
    let worker = std::thread::Builder::new()
        .stack_size(1 << 30)
        .spawn(move || run(args));
    let status = match worker {
        Ok(handle) => handle.join().unwrap_or(1),
        Err(err) => {
            eprintln!("client-reader: thread spawn: {}", err);
            1
        }
    };
    std::process::exit(status);
}
