// A flat colour with the node's alpha: the box's footprint.
float4 colour : register(c0);
float alpha : register(c1);

technique Flat {
    pass P0 {
        PixelShader = asm {
            ps_3_0
            mov r0.xyz, c0
            mov r0.w, c1.x
            mov oC0, r0
        };
    }
}
