/// Splits text into lower-case words.
pub fn tokenize(text: &str) -> Vec<String> {
    text.split(|c: char| !c.is_alphanumeric())
        .filter(|word| !word.is_empty())
        .map(|word| word.to_lowercase())
        .collect()
}

#[cfg(test)]
mod tests {
    #[test]
    fn splits_on_punctuation() {
        assert_eq!(super::tokenize("Hello, world"), vec!["hello", "world"]);
    }
}
