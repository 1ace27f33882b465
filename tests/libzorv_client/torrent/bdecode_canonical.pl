# Prints, for each file named on the command line, the canonical text of its bencoded content
# as Bencode.pm decodes it (integers come back as strings of digits), or "<invalid>".
use strict;
use warnings;
use Bencode;

sub canon {
  my ($v) = @_;
  return '{' . join(',', map { '"' . unpack('H*', $_) . '":' . canon($v->{$_}) } sort keys %$v) . '}'
    if ref $v eq 'HASH';
  return '[' . join(',', map { canon($_) } @$v) . ']' if ref $v eq 'ARRAY';
  return '"' . unpack('H*', $v) . '"';
}

for my $path (@ARGV) {
  open(my $f, '<:raw', $path) or die "$path: $!";
  local $/;
  my $data = <$f>;
  close $f;
  my $v = eval { Bencode::bdecode($data) };
  print defined $v ? canon($v) : '<invalid>', "\n";
}
