#!/usr/bin/perl
# Writes a small MaxMind DB file for tests and benchmarks:
#   write_mmdb.pl country|asn OUT NETWORK=VALUE...
# For "country" VALUE is the ISO code stored at country/iso_code; for "asn" it is the number stored
# at autonomous_system_number (with an organisation name beside it).
use strict;
use warnings;
use MaxMind::DB::Writer::Tree;

my ($kind, $out, @entries) = @ARGV;
die "usage: $0 country|asn OUT NETWORK=VALUE...\n" unless $kind && $out;

my %types = (
    country                        => 'map',
    iso_code                       => 'utf8_string',
    autonomous_system_number       => 'uint32',
    autonomous_system_organization => 'utf8_string',
);
my $tree = MaxMind::DB::Writer::Tree->new(
    ip_version               => 6,
    record_size              => 28,
    database_type            => $kind eq 'asn' ? 'Test-ASN' : 'Test-Country',
    languages                => ['en'],
    description              => { en => "test $kind database" },
    map_key_type_callback    => sub { $types{ $_[0] } },
    alias_ipv6_to_ipv4       => 1,
    # Tests use the documentation ranges, which the writer would otherwise drop.
    remove_reserved_networks => 0,
);
for my $entry (@entries) {
    my ($network, $value) = split /=/, $entry, 2;
    my $record = $kind eq 'asn'
        ? { autonomous_system_number => $value + 0, autonomous_system_organization => "Org $value" }
        : { country => { iso_code => $value } };
    $tree->insert_network($network, $record);
}
open my $fh, '>:raw', $out or die "$out: $!\n";
$tree->write_tree($fh);
close $fh or die "$out: $!\n";
